#include "ox_sess_harness.h"
