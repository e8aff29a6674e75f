// The shared records are passed by no native method; their glue is header-only and this unit
// makes sure it compiles in the shipped library.
#include "JniDummy.hpp"
#include "JniNativeError.hpp"
