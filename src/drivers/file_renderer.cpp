// The file renderer. Raw output only: interleaved stereo, signed 16-bit in the machine's byte
// order, no header, so a block goes to the file exactly as the synthesizer wrote it.
#include "drivers/file_renderer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mirelsynth/log.h"
#include "mirelsynth/settings.h"
#include "mirelsynth/synth.h"

mirel_file_renderer_t *new_mirel_file_renderer(mirel_synth_t *synth)
{
    if (synth == nullptr)
        return nullptr;
    mirel_settings_t *settings = mirel_synth_get_settings(synth);
    if (settings == nullptr)
        return nullptr;

    auto *dev = new (std::nothrow) mirel_file_renderer_t{};
    if (dev == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        return nullptr;
    }
    dev->synth = synth;
    // A missing key leaves the smallest period the store allows.
    dev->period_size = 64;
    mirel_settings_getint(settings, "audio.period-size", &dev->period_size);
    dev->buf_size = static_cast<size_t>(dev->period_size) * 4;
    dev->buf = static_cast<int16_t *>(std::malloc(dev->buf_size));
    if (dev->buf == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Out of memory");
        delete_mirel_file_renderer(dev);
        return nullptr;
    }

    char *filename = nullptr;
    if (mirel_settings_dupstr(settings, "audio.file.name", &filename) != MIREL_OK || filename == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "No file name specified");
        delete_mirel_file_renderer(dev);
        return nullptr;
    }

    int audio_channels = 1;
    mirel_settings_getint(settings, "synth.audio-channels", &audio_channels);

    dev->file = std::fopen(filename, "wb");
    if (dev->file == nullptr) {
        mirel_log(MIREL_LOG_ERROR, "Failed to open the file '%s'", filename);
        mirel_free(filename);
        delete_mirel_file_renderer(dev);
        return nullptr;
    }
    mirel_free(filename);
    // Unbuffered: every block is one whole write anyway, and a full disk then shows up in the
    // call that failed instead of in a close that cannot report it.
    std::setvbuf(dev->file, nullptr, _IONBF, 0);

    if (audio_channels != 1)
        mirel_log(MIREL_LOG_WARN,
                  "The file-renderer currently only supports a single stereo channel. You have provided %d stereo "
                  "channels. Audio may sound strange or incomplete.",
                  audio_channels);
    return dev;
}

void delete_mirel_file_renderer(mirel_file_renderer_t *dev)
{
    if (dev == nullptr)
        return;
    if (dev->file != nullptr)
        std::fclose(dev->file);
    std::free(dev->buf);
    delete dev;
}

int mirel_file_renderer_process_block(mirel_file_renderer_t *dev)
{
    if (dev == nullptr)
        return MIREL_FAILED;
    // A block the synthesizer refused to render would otherwise be written as stale samples
    // and reported as success.
    if (mirel_synth_write_s16(dev->synth, dev->period_size, dev->buf, 0, 2, dev->buf, 1, 2) != MIREL_OK)
        return MIREL_FAILED;
    size_t written = std::fwrite(dev->buf, 1, dev->buf_size, dev->file);
    if (written < dev->buf_size) {
        mirel_log(MIREL_LOG_ERROR, "Audio output file write error: %s", std::strerror(errno));
        return MIREL_FAILED;
    }
    return MIREL_OK;
}

int mirel_file_set_encoding_quality(mirel_file_renderer_t *dev, double q)
{
    (void)dev;
    (void)q;
    return MIREL_FAILED;
}
