#include "probe.h"
#include "randr_display_services.h"

int main(int argc, char* argv[]) {
  ostrel::RandrDisplayServices displays;
  return ostrel::probeProcess(argc, argv, displays);
}
