// The one visibility macro of libtether: what it marks is the public API.
#pragma once

#define TETHER_API __attribute__((visibility("default")))
