#include "ox_zmq_feeds.h"
