#define FAKE_KERNEL_DEFINE
#include "ax25/fake_kernel.h"
