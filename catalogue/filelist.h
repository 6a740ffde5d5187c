// The catalogue, in three rooms: the record and the catalogue itself with
// the identity and the fingerprint (catalogue/record), the registration of
// walked files (catalogue/registration) and the catalogue order
// (catalogue/order).  The reopening of a walked file is lib/reopen's.
#pragma once

#include "catalogue/order.h"
#include "catalogue/record.h"
#include "catalogue/registration.h"
