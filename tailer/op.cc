#include "tailer/op.h"
