// The text layer, the one text mode every file and the console go through:
// in_stream.h reads text-mode bytes a block at a time from a file or from
// memory; pieces.h cuts them into the pieces the passes take, sifted
// against sieve.h's texts; out_stream.h writes text with CR before every
// LF and answers whether any write failed; print.h writes the console's
// messages. overlap.h holds the threads that overlap reading, writing and
// the stages; kernels/ the vector code beneath.
#pragma once

#include "textio/in_stream.h"
#include "textio/out_stream.h"
#include "textio/pieces.h"
#include "textio/print.h"
#include "textio/sieve.h"
#include "textio/sizes.h"
