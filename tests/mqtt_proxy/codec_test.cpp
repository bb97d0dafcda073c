#include <gtest/gtest.h>

#include "mqtt_proxy/codec.hpp"

TEST(Codec, Placeholder) {}
