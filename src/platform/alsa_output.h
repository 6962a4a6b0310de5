// The ALSA output of the sound output streams.
#pragma once

#include <memory>
#include <string>

#include "platform/pcm_output.h"

namespace mirel::platform {

// Opens ALSA device @p device for playback with periods of about @p frames frames. Null when it
// cannot be opened or configured, with the reason in @p why (also in builds without ALSA).
std::unique_ptr<pcm_stream> open_alsa_stream(const char *device, const pcm_request &request, const pcm_client &client,
                                             int frames, std::string &why);

} // namespace mirel::platform
