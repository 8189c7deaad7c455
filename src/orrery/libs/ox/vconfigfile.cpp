#include "vconfigfile.h"
