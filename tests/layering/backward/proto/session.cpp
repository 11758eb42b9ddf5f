// Fixture for the layering check: every include here is allowed.
#include "common/clock.hpp"
#include "mva/mva.hpp"
#include "usb/usb.hpp"
#include <vector>
