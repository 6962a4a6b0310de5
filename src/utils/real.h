// The engine's real type and block size.
#pragma once

// All DSP arithmetic is done in double precision.
typedef double mirel_real_t;

// Frames per rendered block: every render timer tick, event application and mix happens on
// 64-frame boundaries.
constexpr int MIREL_BUFSIZE = 64;
