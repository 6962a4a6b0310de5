// The generator table and the generator slot operations. Control side.
#include "engine/gen.h"

#include <cstdio>

#include "synth/channel.h"

// Expands to the enum constant followed by its name as a string, filling the first two fields of a
// row: MIREL_GEN_ROW(PAN) gives MIREL_GEN_PAN, "PAN".
#define MIREL_GEN_ROW(name) MIREL_GEN_##name, #name

// Rows must stay in generator-number order, because every lookup indexes this array by the number.
// A new generator therefore needs an enum value before MIREL_GEN_LAST and a row at the same
// position. For timecent defaults, -12000 converts through 2^(tc/1200) to 2^-10 s, about 1 ms.
const mirel_gen_info_t mirel_gen_info[MIREL_GEN_LAST] = {
    // number and name, NRPN scale, minimum, maximum, default
    {MIREL_GEN_ROW(STARTADDROFS), 1, 0.0f, 1e10f, 0.0f},
    {MIREL_GEN_ROW(ENDADDROFS), 1, -1e10f, 0.0f, 0.0f},
    {MIREL_GEN_ROW(STARTLOOPADDROFS), 1, -1e10f, 1e10f, 0.0f},
    {MIREL_GEN_ROW(ENDLOOPADDROFS), 1, -1e10f, 1e10f, 0.0f},
    {MIREL_GEN_ROW(STARTADDRCOARSEOFS), 1, 0.0f, 1e10f, 0.0f},
    {MIREL_GEN_ROW(MODLFOTOPITCH), 2, -12000.0f, 12000.0f, 0.0f},
    {MIREL_GEN_ROW(VIBLFOTOPITCH), 2, -12000.0f, 12000.0f, 0.0f},
    {MIREL_GEN_ROW(MODENVTOPITCH), 2, -12000.0f, 12000.0f, 0.0f},
    {MIREL_GEN_ROW(FILTERFC), 2, 1500.0f, 13500.0f, 13500.0f},
    {MIREL_GEN_ROW(FILTERQ), 1, 0.0f, 960.0f, 0.0f},
    {MIREL_GEN_ROW(MODLFOTOFILTERFC), 2, -12000.0f, 12000.0f, 0.0f},
    {MIREL_GEN_ROW(MODENVTOFILTERFC), 2, -12000.0f, 12000.0f, 0.0f},
    {MIREL_GEN_ROW(ENDADDRCOARSEOFS), 1, -1e10f, 0.0f, 0.0f},
    {MIREL_GEN_ROW(MODLFOTOVOL), 1, -960.0f, 960.0f, 0.0f},
    {MIREL_GEN_ROW(UNUSED1), 0, 0.0f, 0.0f, 0.0f},
    {MIREL_GEN_ROW(CHORUSSEND), 1, 0.0f, 1000.0f, 0.0f},
    {MIREL_GEN_ROW(REVERBSEND), 1, 0.0f, 1000.0f, 0.0f},
    {MIREL_GEN_ROW(PAN), 1, -500.0f, 500.0f, 0.0f},
    {MIREL_GEN_ROW(UNUSED2), 0, 0.0f, 0.0f, 0.0f},
    {MIREL_GEN_ROW(UNUSED3), 0, 0.0f, 0.0f, 0.0f},
    {MIREL_GEN_ROW(UNUSED4), 0, 0.0f, 0.0f, 0.0f},
    {MIREL_GEN_ROW(MODLFODELAY), 2, -12000.0f, 5000.0f, -12000.0f},
    {MIREL_GEN_ROW(MODLFOFREQ), 4, -16000.0f, 4500.0f, 0.0f},
    {MIREL_GEN_ROW(VIBLFODELAY), 2, -12000.0f, 5000.0f, -12000.0f},
    {MIREL_GEN_ROW(VIBLFOFREQ), 4, -16000.0f, 4500.0f, 0.0f},
    {MIREL_GEN_ROW(MODENVDELAY), 2, -12000.0f, 5000.0f, -12000.0f},
    {MIREL_GEN_ROW(MODENVATTACK), 2, -12000.0f, 8000.0f, -12000.0f},
    {MIREL_GEN_ROW(MODENVHOLD), 2, -12000.0f, 5000.0f, -12000.0f},
    {MIREL_GEN_ROW(MODENVDECAY), 2, -12000.0f, 8000.0f, -12000.0f},
    {MIREL_GEN_ROW(MODENVSUSTAIN), 1, 0.0f, 1000.0f, 0.0f},
    {MIREL_GEN_ROW(MODENVRELEASE), 2, -12000.0f, 8000.0f, -12000.0f},
    {MIREL_GEN_ROW(KEYTOMODENVHOLD), 1, -1200.0f, 1200.0f, 0.0f},
    {MIREL_GEN_ROW(KEYTOMODENVDECAY), 1, -1200.0f, 1200.0f, 0.0f},
    {MIREL_GEN_ROW(VOLENVDELAY), 2, -12000.0f, 5000.0f, -12000.0f},
    {MIREL_GEN_ROW(VOLENVATTACK), 2, -12000.0f, 8000.0f, -12000.0f},
    {MIREL_GEN_ROW(VOLENVHOLD), 2, -12000.0f, 5000.0f, -12000.0f},
    {MIREL_GEN_ROW(VOLENVDECAY), 2, -12000.0f, 8000.0f, -12000.0f},
    {MIREL_GEN_ROW(VOLENVSUSTAIN), 1, 0.0f, 1440.0f, 0.0f},
    {MIREL_GEN_ROW(VOLENVRELEASE), 2, -12000.0f, 8000.0f, -12000.0f},
    {MIREL_GEN_ROW(KEYTOVOLENVHOLD), 1, -1200.0f, 1200.0f, 0.0f},
    {MIREL_GEN_ROW(KEYTOVOLENVDECAY), 1, -1200.0f, 1200.0f, 0.0f},
    {MIREL_GEN_ROW(INSTRUMENT), 0, 0.0f, 0.0f, 0.0f},
    {MIREL_GEN_ROW(RESERVED1), 0, 0.0f, 0.0f, 0.0f},
    {MIREL_GEN_ROW(KEYRANGE), 0, 0.0f, 127.0f, 0.0f},
    {MIREL_GEN_ROW(VELRANGE), 0, 0.0f, 127.0f, 0.0f},
    {MIREL_GEN_ROW(STARTLOOPADDRCOARSEOFS), 1, -1e10f, 1e10f, 0.0f},
    {MIREL_GEN_ROW(KEYNUM), 0, 0.0f, 127.0f, -1.0f},
    {MIREL_GEN_ROW(VELOCITY), 1, 0.0f, 127.0f, -1.0f},
    {MIREL_GEN_ROW(ATTENUATION), 1, 0.0f, 1440.0f, 0.0f},
    {MIREL_GEN_ROW(RESERVED2), 0, 0.0f, 0.0f, 0.0f},
    {MIREL_GEN_ROW(ENDLOOPADDRCOARSEOFS), 1, -1e10f, 1e10f, 0.0f},
    {MIREL_GEN_ROW(COARSETUNE), 1, -120.0f, 120.0f, 0.0f},
    {MIREL_GEN_ROW(FINETUNE), 1, -99.0f, 99.0f, 0.0f},
    {MIREL_GEN_ROW(SAMPLEID), 0, 0.0f, 0.0f, 0.0f},
    {MIREL_GEN_ROW(SAMPLEMODE), 0, 0.0f, 0.0f, 0.0f},
    {MIREL_GEN_ROW(RESERVED3), 0, 0.0f, 0.0f, 0.0f},
    {MIREL_GEN_ROW(SCALETUNE), 1, 0.0f, 1200.0f, 100.0f},
    {MIREL_GEN_ROW(EXCLUSIVECLASS), 0, 0.0f, 0.0f, 0.0f},
    {MIREL_GEN_ROW(OVERRIDEROOTKEY), 0, 0.0f, 127.0f, -1.0f},
    {MIREL_GEN_ROW(PITCH), 0, 0.0f, 127.0f, 0.0f},
    {MIREL_GEN_ROW(CUSTOM_BALANCE), 0, -960.0f, 960.0f, 0.0f},
    {MIREL_GEN_ROW(CUSTOM_FILTERFC), 2, 0.0f, 22050.0f, 0.0f},
    {MIREL_GEN_ROW(CUSTOM_FILTERQ), 1, 0.0f, 960.0f, 0.0f},
};

#undef MIREL_GEN_ROW

// The gens pointer must address at least MIREL_GEN_LAST slots. With no channel, FILTERFC starts
// with an effective value of 13500 + 0 + 0 cents.
void mirel_gen_reset_all(mirel_gen_t *gens, const mirel_channel_t *channel)
{
    // Every slot is written, including the unused and reserved ones, so no field keeps a value
    // from earlier use of the array.
    for (int i = 0; i < MIREL_GEN_LAST; i++) {
        gens[i].flags = MIREL_GEN_FLAG_UNSET;
        gens[i].mod = 0.0;
        // A voice takes the offset its channel holds when this runs. Later changes to the channel
        // do not reach the voice through this call.
        gens[i].nrpn = (channel != nullptr) ? channel->gen_offset[i] : 0.0;
        // The float default widens to double exactly.
        gens[i].val = static_cast<double>(mirel_gen_info[i].def);
    }
}

double mirel_gen_nrpn_offset(int gen, int data)
{
    // An out-of-range number yields no offset instead of indexing past the table.
    if (gen < 0 || gen >= MIREL_GEN_LAST)
        return 0.0;
    // The upper clamp is 16384, so the positive side reaches +8192 steps. For FILTERFC with scale
    // 2, data 0 gives -16384, data 8192 gives 0, and data 16383 gives 16382.
    if (data < 0)
        data = 0;
    else if (data > 16384)
        data = 16384;
    // With scales up to 4 the integer product stays within ±32768, so it cannot overflow. Rows
    // with scale 0 always give 0.
    return static_cast<double>((data - 8192) * mirel_gen_info[gen].nrpn_scale);
}

const char *mirel_gen_label(int gen)
{
    // A valid number returns a string literal that lives as long as the program.
    if (gen >= 0 && gen < MIREL_GEN_LAST)
        return mirel_gen_info[gen].name;
    // Shared by all callers, as the messages of the SoundFont reader need only one at a time;
    // 12 bytes hold any int with its sign.
    static char buffer[12];
    // The 12 bytes hold "-2147483648" and its terminator, so snprintf never truncates. For
    // example, 70 yields "70".
    std::snprintf(buffer, sizeof buffer, "%d", gen);
    // A caller that keeps the text must copy it before the next call with an out-of-range number.
    return buffer;
}
