// Fixture for the layering check: an allowed include and one that is not.
#include "common/result.hpp"
#include "usb/usb.hpp"
#include "proto/session.hpp"
