// System exclusive messages: each input is a list of records
//     flags, length, message bytes (without 0xF0 and 0xF7)
// flags bit 0: dry run; bit 1: a response buffer is given, of (flags >> 2) * 8 bytes. A reply
// (a tuning dump) goes back in as the next message, so that the dump reader sees what the dump
// writer made. After each message a note sounds on the channel of the message's last byte,
// with that channel's tuning chosen from the message's first bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_support.h"

namespace
{

void send(mirel_synth_t *synth, const std::vector<uint8_t> &message, uint8_t flags, std::vector<uint8_t> *reply)
{
    const bool dryrun = flags & 1;
    const bool with_response = flags & 2;
    std::vector<char> response(static_cast<size_t>(flags >> 2) * 8);
    int response_len = static_cast<int>(response.size());
    int handled = -1;
    const int result = mirel_synth_sysex(synth, reinterpret_cast<const char *>(message.data()), static_cast<int>(message.size()),
                      with_response ? response.data() : nullptr, with_response ? &response_len : nullptr, &handled,
                      dryrun);
    if (handled != 0 && handled != 1)
        std::abort();
    // A dry run tells the size a reply would need, and so does a failure for want of room.
    if (with_response && result == MIREL_OK && !dryrun) {
        if (response_len < 0 || response_len > static_cast<int>(response.size()))
            std::abort();
        reply->assign(response.begin(), response.begin() + response_len);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static mirel_settings_t *settings = nullptr;
    if (settings == nullptr) {
        mirel_fuzz::quiet_logs();
        settings = mirel_fuzz::small_settings();
    }
    mirel_synth_t *synth = mirel_fuzz::synth_with_basic_bank(settings, "sysex_fuzzer.sf2");

    mirel_fuzz::Input in(data, size);
    for (int records = 0; records < 64 && !in.empty(); records++) {
        const uint8_t flags = in.u8();
        const std::vector<uint8_t> message = in.bytes(in.u8());
        std::vector<uint8_t> reply;
        send(synth, message, flags, &reply);
        if (!reply.empty()) {
            // The reply without its framing bytes, as a host would pass it on.
            std::vector<uint8_t> inner(reply.begin() + (reply.front() == 0xF0), reply.end() - (reply.back() == 0xF7));
            std::vector<uint8_t> ignored;
            send(synth, inner, 0, &ignored);
        }
        if (message.size() >= 2) {
            const int chan = message.back() % 16;
            mirel_synth_activate_tuning(synth, chan, message[0] % 128, message[1] % 128, message.size() % 2);
            mirel_synth_noteon(synth, chan, message.size() % 128, 100);
            mirel_fuzz::render(synth, 1);
        }
    }
    mirel_fuzz::render(synth, 1);
    delete_mirel_synth(synth);
    return 0;
}
