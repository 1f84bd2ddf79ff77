#include "wire.h"
TEST(Wire, Placeholder) {}
