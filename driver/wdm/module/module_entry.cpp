// The module's one export is DriverEntry, defined in the driver's core library; the Plug and
// Play manager reaches everything else through the driver object that the port-class library
// fills.
#include "adapter.h"
