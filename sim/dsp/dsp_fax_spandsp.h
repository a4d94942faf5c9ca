// spandsp's fax engines (T.30 terminal on audio, T.38 terminal and gateway) in the order
// their headers need one another; libtiff for the page files they read and write.
#ifndef VEXA_SIM_DSP_DSP_FAX_SPANDSP_H
#define VEXA_SIM_DSP_DSP_FAX_SPANDSP_H

#include <cstdint>
#include <cstdio>
#include <ctime>

#include <tiffio.h>

#include <spandsp/telephony.h>
#include <spandsp/logging.h>
#include <spandsp/async.h>
#include <spandsp/bit_operations.h>
#include <spandsp/complex.h>
#include <spandsp/fsk.h>
#include <spandsp/v29rx.h>
#include <spandsp/v17rx.h>
#include <spandsp/v27ter_rx.h>
#include <spandsp/hdlc.h>
#include <spandsp/timezone.h>
#include <spandsp/t4_rx.h>
#include <spandsp/t4_tx.h>
#include <spandsp/t30.h>
#include <spandsp/t30_api.h>
#include <spandsp/t30_logging.h>
#include <spandsp/t38_core.h>
#include <spandsp/t38_gateway.h>
#include <spandsp/t38_terminal.h>
#include <spandsp/fax.h>

#endif
