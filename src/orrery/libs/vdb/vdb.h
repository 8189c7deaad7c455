#pragma once
// The whole database library.

#include "vdbconnection.h"
#include "vdbdriver.h"
#include "vdbexception.h"
#include "vdbhandler.h"
#include "vdbmanager.h"
#include "vdbpool.h"
#include "vdbprepared.h"
#include "vdbrows.h"
#include "vdbstartstep.h"
#include "vdbquery.h"
#include "vdbstatements.h"
#include "vdbtypes.h"
#include "vdbreader.h"
#include "vdbwriter.h"
