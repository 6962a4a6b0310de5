// The settings store: name resolution, typed access with its messages, string views of
// switches, options, enumeration and change callbacks.
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "utils/settings.h"

namespace {

using mirel_test::LogTest;

// Each test starts from a freshly created store; if creation fails, the ASSERT in SetUp stops the
// test. settings is public so that a capture-less callback given this can reach it.
class SettingsTest : public LogTest {
protected:
    void SetUp() override
    {
        settings = new_mirel_settings();
        ASSERT_NE(settings, nullptr);
    }
    void TearDown() override { delete_mirel_settings(settings); }

public:
    mirel_settings_t *settings = nullptr;
};

// A name of exactly @p length bytes made of 8-character tokens, declared as an integer.
std::string long_name(size_t length)
{
    // Appends 'x', or '.' whenever the current size is 63 mod 64, so dots fall at indices 63, 127,
    // 191 and 255. A 256-byte name therefore ends in a dot and has four 63-byte tokens, and 257
    // bytes adds a fifth one-byte token; both stay under the token limit, so only the length check
    // can fire. resize only matters for lengths below 4.
    std::string name = "long";
    while (name.size() < length)
        name += name.size() % 64 == 63 ? '.' : 'x';
    name.resize(length);
    return name;
}

TEST_F(SettingsTest, TypesOfNodesLeavesAndUnknownNames)
{
    // Lookup is case-sensitive; a name that goes below a leaf, an empty name, a name made only of
    // dots, and a null name or store all give NONE, and none of them logs anything.
    EXPECT_EQ(mirel_settings_get_type(settings, "synth"), MIREL_SETTINGS_TYPE_NODE);
    EXPECT_EQ(mirel_settings_get_type(settings, "synth.gain"), MIREL_SETTINGS_TYPE_NUM);
    EXPECT_EQ(mirel_settings_get_type(settings, "synth.polyphony"), MIREL_SETTINGS_TYPE_INT);
    EXPECT_EQ(mirel_settings_get_type(settings, "synth.midi-bank-select"), MIREL_SETTINGS_TYPE_STR);
    EXPECT_EQ(mirel_settings_get_type(settings, "synth.never-declared"), MIREL_SETTINGS_TYPE_NONE);
    EXPECT_EQ(mirel_settings_get_type(settings, "synth.gain.more"), MIREL_SETTINGS_TYPE_NONE);
    EXPECT_EQ(mirel_settings_get_type(settings, "Synth.gain"), MIREL_SETTINGS_TYPE_NONE);
    EXPECT_EQ(mirel_settings_get_type(settings, ""), MIREL_SETTINGS_TYPE_NONE);
    EXPECT_EQ(mirel_settings_get_type(settings, "..."), MIREL_SETTINGS_TYPE_NONE);
    EXPECT_EQ(mirel_settings_get_type(settings, nullptr), MIREL_SETTINGS_TYPE_NONE);
    EXPECT_EQ(mirel_settings_get_type(nullptr, "synth.gain"), MIREL_SETTINGS_TYPE_NONE);
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(SettingsTest, ExtraDotsReachTheSameSetting)
{
    // Leading, trailing and repeated dots are ignored when the name is resolved. The value is
    // reset to 0.2 after each case, so a case whose set did nothing cannot pass by reading the 1.5
    // left by the previous one.
    for (const char *name : {"synth..gain", ".synth.gain", "synth.gain.", "..synth...gain.."}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(mirel_settings_setnum(settings, name, 1.5), MIREL_OK);
        double v = 0;
        ASSERT_EQ(mirel_settings_getnum(settings, "synth.gain", &v), MIREL_OK);
        EXPECT_EQ(v, 1.5);
        mirel_settings_setnum(settings, "synth.gain", 0.2);
    }
}

TEST_F(SettingsTest, NameLengthLimit)
{
    // 256 bytes is the largest name accepted. At 257 bytes both the getter and the declaration
    // fail with one error each; clearing the log between them is what makes the final count
    // exactly 1.
    std::string exact = long_name(256);
    ASSERT_EQ(mirel_settings_declare_int(settings, exact.c_str(), 7, 0, 10, 0), MIREL_OK);
    int v = 0;
    EXPECT_EQ(mirel_settings_getint(settings, exact.c_str(), &v), MIREL_OK);
    EXPECT_EQ(v, 7);
    EXPECT_TRUE(log.entries().empty());

    std::string too_long = long_name(257);
    EXPECT_EQ(mirel_settings_getint(settings, too_long.c_str(), &v), MIREL_FAILED);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "Setting variable name exceeded max length of 256 chars"), 1);
    log.clear();
    EXPECT_EQ(mirel_settings_declare_int(settings, too_long.c_str(), 1, 0, 1, 0), MIREL_FAILED);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "Setting variable name exceeded max length of 256 chars"), 1);
    EXPECT_EQ(log.entries().size(), 1u);
}

TEST_F(SettingsTest, TokenCountLimit)
{
    // Eight dot-separated tokens are allowed; the ninth, "i", triggers the token-count error.
    ASSERT_EQ(mirel_settings_declare_int(settings, "a.b.c.d.e.f.g.h", 3, 0, 10, 0), MIREL_OK);
    int v = 0;
    EXPECT_EQ(mirel_settings_getint(settings, "a.b.c.d.e.f.g.h", &v), MIREL_OK);
    EXPECT_EQ(v, 3);
    EXPECT_TRUE(log.entries().empty());
    EXPECT_EQ(mirel_settings_getint(settings, "a.b.c.d.e.f.g.h.i", &v), MIREL_FAILED);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "Setting variable name exceeded max token count of 8"), 1);
}

TEST_F(SettingsTest, DeclaringBelowALeafOrWithAnotherType)
{
    // Declaring below a leaf fails, and the message names the token that is not a node, 'gain'.
    EXPECT_EQ(mirel_settings_declare_int(settings, "synth.gain.sub", 1, 0, 1, 0), MIREL_FAILED);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "'gain' is not a node. Name of the setting was 'synth.gain.sub'"), 1);

    // Re-declaring an existing name with another type fails, including a numeric declaration over
    // the node "synth"; each failure logs its own message, and synth.gain keeps its default of
    // 0.2.
    EXPECT_EQ(mirel_settings_declare_str(settings, "synth.gain", "x", 0), MIREL_FAILED);
    EXPECT_EQ(mirel_settings_declare_int(settings, "synth.gain", 1, 0, 1, 0), MIREL_FAILED);
    EXPECT_EQ(mirel_settings_declare_num(settings, "synth.polyphony", 1, 0, 1, 0), MIREL_FAILED);
    EXPECT_EQ(mirel_settings_declare_num(settings, "synth", 1, 0, 1, 0), MIREL_FAILED);
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR,
                             "Failed to register string setting 'synth.gain' as it already exists with a different type"));
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR,
                             "Failed to register int setting 'synth.gain' as it already exists with a different type"));
    EXPECT_TRUE(log.contains(
        MIREL_LOG_ERROR, "Failed to register numeric setting 'synth.polyphony' as it already exists with a different type"));
    EXPECT_TRUE(log.contains(MIREL_LOG_ERROR,
                             "Failed to register numeric setting 'synth' as it already exists with a different type"));
    double v = 0;
    ASSERT_EQ(mirel_settings_getnum(settings, "synth.gain", &v), MIREL_OK);
    EXPECT_EQ(v, 0.2);
}

TEST_F(SettingsTest, RedeclaringKeepsValueAndDoesNotClamp)
{
    // 1000 is valid under the original 1..65535 range. After the re-declaration narrows the range
    // to 1..128, the value stays at 1000 unclamped, while the range, default and hints take the
    // new values.
    ASSERT_EQ(mirel_settings_setint(settings, "synth.polyphony", 1000), MIREL_OK);
    ASSERT_EQ(mirel_settings_declare_int(settings, "synth.polyphony", 64, 1, 128, 0), MIREL_OK);
    int v = 0, lo = 0, hi = 0, def = 0, hints = 0;
    EXPECT_EQ(mirel_settings_getint(settings, "synth.polyphony", &v), MIREL_OK);
    EXPECT_EQ(v, 1000);
    EXPECT_EQ(mirel_settings_getint_range(settings, "synth.polyphony", &lo, &hi), MIREL_OK);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 128);
    EXPECT_EQ(mirel_settings_getint_default(settings, "synth.polyphony", &def), MIREL_OK);
    EXPECT_EQ(def, 64);
    EXPECT_EQ(mirel_settings_get_hints(settings, "synth.polyphony", &hints), MIREL_OK);
    EXPECT_EQ(hints, MIREL_HINT_HAS_MIN | MIREL_HINT_HAS_MAX);

    // Re-declaring a string key keeps its current value "xg" and its four options, but its hints
    // become the 0 that was passed.
    ASSERT_EQ(mirel_settings_setstr(settings, "synth.midi-bank-select", "xg"), MIREL_OK);
    ASSERT_EQ(mirel_settings_declare_str(settings, "synth.midi-bank-select", "mma", 0), MIREL_OK);
    EXPECT_EQ(mirel_settings_str_equal(settings, "synth.midi-bank-select", "xg"), 1);
    EXPECT_EQ(mirel_settings_option_count(settings, "synth.midi-bank-select"), 4);
    EXPECT_EQ(mirel_settings_get_hints(settings, "synth.midi-bank-select", &hints), MIREL_OK);
    EXPECT_EQ(hints, 0) << "a re-declared string setting takes the hints given";
}

struct range_case {
    const char *name;
    int value;
    int result;
};

TEST_F(SettingsTest, IntegerRangeIsInclusive)
{
    // Both ends of the polyphony range, 1 and 65535, are accepted, while 0 and 65536 are not;
    // midi-channels has a minimum of 16 and verbose a maximum of 1.
    const range_case cases[] = {
        {"synth.polyphony", 1, MIREL_OK},         {"synth.polyphony", 65535, MIREL_OK},
        {"synth.polyphony", 0, MIREL_FAILED},     {"synth.polyphony", 65536, MIREL_FAILED},
        {"synth.midi-channels", 15, MIREL_FAILED}, {"synth.verbose", 2, MIREL_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = " + std::to_string(c.value));
        // Clearing the log per case makes each count cover one setint call only.
        log.clear();
        int before = 0, after = 0;
        // The value read before the set shows that a rejected set leaves the value unchanged.
        mirel_settings_getint(settings, c.name, &before);
        EXPECT_EQ(mirel_settings_setint(settings, c.name, c.value), c.result);
        mirel_settings_getint(settings, c.name, &after);
        if (c.result == MIREL_OK) {
            EXPECT_EQ(after, c.value);
            EXPECT_TRUE(log.entries().empty());
        } else {
            EXPECT_EQ(after, before);
            // The integer message says "for setting '...'", while the numeric one checked in the
            // next test omits the word "setting".
            EXPECT_EQ(log.count(MIREL_LOG_ERROR,
                                "requested set value for setting '" + std::string(c.name) + "' out of range"),
                      1);
        }
    }
}

TEST_F(SettingsTest, NumericRangeAndTypeErrors)
{
    EXPECT_EQ(mirel_settings_setnum(settings, "synth.gain", 10.0), MIREL_OK);
    // The maximum, 10.0, is inclusive; anything above it, even 10.000001, is rejected and the
    // value stays at 10.0.
    EXPECT_EQ(mirel_settings_setnum(settings, "synth.gain", 10.000001), MIREL_FAILED);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "requested set value for 'synth.gain' out of range"), 1);
    double v = 0;
    mirel_settings_getnum(settings, "synth.gain", &v);
    EXPECT_EQ(v, 10.0);

    log.clear();
    // A setter of the wrong type logs the same "Unknown ..." message as a name that does not
    // exist, and a node counts as unknown too; the numeric message says "setting" and the integer
    // one says "parameter".
    EXPECT_EQ(mirel_settings_setnum(settings, "synth.polyphony", 1.0), MIREL_FAILED);
    EXPECT_EQ(mirel_settings_setint(settings, "synth.gain", 1), MIREL_FAILED);
    EXPECT_EQ(mirel_settings_setstr(settings, "synth.gain", "1"), MIREL_FAILED);
    EXPECT_EQ(mirel_settings_setint(settings, "no.such", 1), MIREL_FAILED);
    EXPECT_EQ(mirel_settings_setint(settings, "synth", 1), MIREL_FAILED);
    const std::vector<mirel_test::log_entry> expected = {
        {MIREL_LOG_ERROR, "Unknown numeric setting 'synth.polyphony'"},
        {MIREL_LOG_ERROR, "Unknown integer parameter 'synth.gain'"},
        {MIREL_LOG_ERROR, "Unknown string setting 'synth.gain'"},
        {MIREL_LOG_ERROR, "Unknown integer parameter 'no.such'"},
        {MIREL_LOG_ERROR, "Unknown integer parameter 'synth'"},
    };
    // The entries are compared in order and must match in number, so each failed call logs exactly
    // one message.
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(entries[i].level, expected[i].level);
        EXPECT_EQ(entries[i].text, expected[i].text);
    }

    // Getters fail quietly and leave the out value alone.
    log.clear();
    int iv = 42;
    // A getter of the wrong type fails without writing to its output, and a null output pointer,
    // even just one of the two range outputs, also makes the call fail; none of these log.
    EXPECT_EQ(mirel_settings_getint(settings, "synth.gain", &iv), MIREL_FAILED);
    EXPECT_EQ(iv, 42);
    double lo = 0;
    EXPECT_EQ(mirel_settings_getnum_range(settings, "synth.gain", &lo, nullptr), MIREL_FAILED);
    EXPECT_EQ(mirel_settings_getnum(settings, "synth.gain", nullptr), MIREL_FAILED);
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(SettingsTest, NullStringValue)
{
    // A null string is accepted as a value: dupstr then returns null (dup starts as a non-null
    // marker to show that it was written), copystr writes an empty string, and str_equal matches
    // neither "" nor "x".
    ASSERT_EQ(mirel_settings_setstr(settings, "shell.prompt", nullptr), MIREL_OK);
    char *dup = reinterpret_cast<char *>(1);
    EXPECT_EQ(mirel_settings_dupstr(settings, "shell.prompt", &dup), MIREL_OK);
    EXPECT_EQ(dup, nullptr);
    char buf[8] = "junk";
    EXPECT_EQ(mirel_settings_copystr(settings, "shell.prompt", buf, sizeof buf), MIREL_OK);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(mirel_settings_str_equal(settings, "shell.prompt", ""), 0);
    EXPECT_EQ(mirel_settings_str_equal(settings, "shell.prompt", "x"), 0);
}

TEST_F(SettingsTest, BooleanStringViews)
{
    // Integer keys with the boolean hint read as "yes" or "no" through the string getters, but
    // setstr refuses them as an unknown string setting.
    ASSERT_EQ(mirel_settings_setint(settings, "synth.reverb.active", 1), MIREL_OK);
    char buf[16];
    EXPECT_EQ(mirel_settings_copystr(settings, "synth.reverb.active", buf, sizeof buf), MIREL_OK);
    EXPECT_STREQ(buf, "yes");
    EXPECT_EQ(mirel_settings_str_equal(settings, "synth.reverb.active", "yes"), 1);
    EXPECT_EQ(mirel_settings_str_equal(settings, "synth.reverb.active", "no"), 0);

    EXPECT_EQ(mirel_settings_setstr(settings, "synth.reverb.active", "no"), MIREL_FAILED);
    EXPECT_EQ(log.count(MIREL_LOG_ERROR, "Unknown string setting 'synth.reverb.active'"), 1);

    ASSERT_EQ(mirel_settings_setint(settings, "synth.reverb.active", 0), MIREL_OK);
    char *dup = nullptr;
    ASSERT_EQ(mirel_settings_dupstr(settings, "synth.reverb.active", &dup), MIREL_OK);
    EXPECT_STREQ(dup, "no");
    mirel_free(dup);
    char *def = nullptr;
    // The string default comes from the integer default 1, so it is "yes" even though the value is
    // now "no".
    ASSERT_EQ(mirel_settings_getstr_default(settings, "synth.reverb.active", &def), MIREL_OK);
    EXPECT_STREQ(def, "yes");

    // A non-boolean integer has no string view.
    EXPECT_EQ(mirel_settings_copystr(settings, "synth.polyphony", buf, sizeof buf), MIREL_FAILED);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(mirel_settings_dupstr(settings, "synth.polyphony", &dup), MIREL_FAILED);
    EXPECT_EQ(mirel_settings_str_equal(settings, "synth.polyphony", "256"), 0);
    EXPECT_EQ(mirel_settings_getstr_default(settings, "synth.polyphony", &def), MIREL_FAILED);
    EXPECT_EQ(def, nullptr);
}

TEST_F(SettingsTest, CopystrTruncatesAndChecksItsBuffer)
{
    char buf[8];
    // The size includes the terminator: 1 gives "", and 3 gives "16", the first two bytes of
    // "16bits". Size 0 fails without touching the buffer, and a null buffer fails.
    EXPECT_EQ(mirel_settings_copystr(settings, "audio.sample-format", buf, 1), MIREL_OK);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(mirel_settings_copystr(settings, "audio.sample-format", buf, 3), MIREL_OK);
    EXPECT_STREQ(buf, "16");
    std::strcpy(buf, "keep");
    EXPECT_EQ(mirel_settings_copystr(settings, "audio.sample-format", buf, 0), MIREL_FAILED);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(mirel_settings_copystr(settings, "audio.sample-format", nullptr, 8), MIREL_FAILED);
}

TEST_F(SettingsTest, SetstrIgnoresOptionsAndDefaultStaysPut)
{
    // setstr does not check the value against the options, and changing the value leaves the
    // default as it was.
    ASSERT_EQ(mirel_settings_setstr(settings, "synth.midi-bank-select", "not-an-option"), MIREL_OK);
    EXPECT_EQ(mirel_settings_str_equal(settings, "synth.midi-bank-select", "not-an-option"), 1);
    char *def = nullptr;
    ASSERT_EQ(mirel_settings_getstr_default(settings, "synth.midi-bank-select", &def), MIREL_OK);
    EXPECT_STREQ(def, "gs");
}

struct concat_case {
    const char *name;
    const char *separator;
    const char *expected; // null: no string expected
};

TEST_F(SettingsTest, OptionConcat)
{
    // Without a separator the options are joined with ", " in sorted order. A string key without
    // options gives an empty string rather than null, while a numeric key or an unknown name gives
    // null.
    const concat_case cases[] = {
        {"audio.sample-format", nullptr, "16bits, float"},
        {"audio.sample-format", "|", "16bits|float"},
        {"midi.driver", nullptr, ""},
        {"synth.midi-bank-select", "/", "gm/gs/mma/xg"},
        {"synth.gain", nullptr, nullptr},
        {"no.such", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char *s = mirel_settings_option_concat(settings, c.name, c.separator);
        if (c.expected == nullptr) {
            EXPECT_EQ(s, nullptr);
        } else {
            ASSERT_NE(s, nullptr);
            EXPECT_STREQ(s, c.expected);
        }
        // Runs on null results too, relying on mirel_free accepting a null pointer.
        mirel_free(s);
    }
    // The count is 0 for a string key without options and -1 for a key that is not a string.
    EXPECT_EQ(mirel_settings_option_count(settings, "midi.driver"), 0);
    EXPECT_EQ(mirel_settings_option_count(settings, "synth.gain"), -1);
}

TEST_F(SettingsTest, ForeachOptionIsSortedWhileDeclarationOrderIsKept)
{
    std::vector<std::string> seen;
    // Options come back sorted whatever order they were declared in.
    mirel_settings_foreach_option(settings, "audio.oboe.sample-rate-conversion-quality", &seen,
                                  [](void *data, const char *, const char *option) {
                                      static_cast<std::vector<std::string> *>(data)->push_back(option);
                                  });
    EXPECT_EQ(seen, (std::vector<std::string>{"Best", "Fastest", "High", "Low", "Medium", "None"}));

    // Duplicates are not checked.
    ASSERT_EQ(mirel_settings_add_option(settings, "midi.driver", "b"), MIREL_OK);
    ASSERT_EQ(mirel_settings_add_option(settings, "midi.driver", "a"), MIREL_OK);
    ASSERT_EQ(mirel_settings_add_option(settings, "midi.driver", "b"), MIREL_OK);
    char *s = mirel_settings_option_concat(settings, "midi.driver", ",");
    EXPECT_STREQ(s, "a,b,b");
    mirel_free(s);
    int hints = 0;
    mirel_settings_get_hints(settings, "midi.driver", &hints);
    EXPECT_EQ(hints, MIREL_HINT_HAS_OPTIONS);
    // Options can only be added to string keys.
    EXPECT_EQ(mirel_settings_add_option(settings, "synth.gain", "x"), MIREL_FAILED);
}

TEST_F(SettingsTest, ForeachVisitsLeavesInByteOrder)
{
    std::vector<std::pair<std::string, int>> seen;
    mirel_settings_foreach(settings, &seen, [](void *data, const char *name, int type) {
        static_cast<std::vector<std::pair<std::string, int>> *>(data)->emplace_back(name, type);
    });
    ASSERT_FALSE(seen.empty());
    // strcmp must be strictly increasing, so no name is reported twice.
    for (size_t i = 1; i < seen.size(); i++)
        EXPECT_LT(std::strcmp(seen[i - 1].first.c_str(), seen[i].first.c_str()), 0) << seen[i].first;
    std::vector<std::string> names;
    for (const auto &s : seen) {
        // Only leaves are reported, each with the same type that get_type gives for its name.
        EXPECT_NE(s.second, MIREL_SETTINGS_TYPE_NODE) << s.first;
        EXPECT_EQ(s.second, mirel_settings_get_type(settings, s.first.c_str()));
        names.push_back(s.first);
    }
    // Gives the position of a name, or names.size() when it is absent.
    auto at = [&](const char *n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    // "audio.driver" sorts before "audio.file.name" because 'd' is less than 'f'.
    EXPECT_LT(at("audio.driver"), at("audio.file.name"));
    EXPECT_EQ(std::count(names.begin(), names.end(), "synth"), 0);
}

TEST_F(SettingsTest, ForeachCallbackMayUseTheSettings)
{
    int count = 0;
    // The callback reads from the store while the enumeration is running. An ASSERT inside the
    // lambda only returns from the lambda, though the failure is still recorded.
    mirel_settings_foreach(settings, this, [](void *data, const char *name, int type) {
        auto *self = static_cast<SettingsTest *>(data);
        if (type == MIREL_SETTINGS_TYPE_INT) {
            int v;
            ASSERT_EQ(mirel_settings_getint(self->settings, name, &v), MIREL_OK);
        }
    });
    mirel_settings_foreach(settings, &count, [](void *data, const char *, int) { ++*static_cast<int *>(data); });
    EXPECT_GT(count, 50);
    // A null callback with null data must be accepted.
    mirel_settings_foreach(settings, nullptr, nullptr);
}

// Shared by callbacks to record each call's name and value, in order, as strings.
struct change_record {
    std::vector<std::string> names;
    std::vector<std::string> values;
    mirel_settings_t *settings = nullptr;
    bool lock_free_in_callback = false;
};

TEST_F(SettingsTest, ChangeCallbacksGetTheNameAsWritten)
{
    change_record rec;
    rec.settings = settings;
    // The callback joins a thread that reads synth.gain, so if that read could not go ahead while
    // the callback runs, setnum would never return and the test would hang rather than fail.
    ASSERT_EQ(mirel_settings_on_change_num(
                  settings, "synth.gain",
                  [](void *data, const char *name, double value) {
                      auto *r = static_cast<change_record *>(data);
                      r->names.push_back(name);
                      r->values.push_back(std::to_string(value));
                      // The store's lock is released: another thread can use the settings now.
                      std::thread other([r] {
                          double v = 0;
                          r->lock_free_in_callback = mirel_settings_getnum(r->settings, "synth.gain", &v) == MIREL_OK;
                      });
                      other.join();
                  },
                  &rec),
              MIREL_OK);
    // Registering a change callback marks only that key as realtime.
    EXPECT_EQ(mirel_settings_is_realtime(settings, "synth.gain"), 1);
    EXPECT_EQ(mirel_settings_is_realtime(settings, "synth.polyphony"), 0);
    EXPECT_EQ(mirel_settings_is_realtime(settings, "synth"), 0);

    // The callback receives the name exactly as the caller wrote it, extra dots included, not the
    // resolved name.
    ASSERT_EQ(mirel_settings_setnum(settings, "..synth..gain.", 0.5), MIREL_OK);
    ASSERT_EQ(rec.names.size(), 1u);
    EXPECT_EQ(rec.names[0], "..synth..gain.");
    EXPECT_TRUE(rec.lock_free_in_callback);

    // Failed sets do not call back; a removed callback is not called.
    EXPECT_EQ(mirel_settings_setnum(settings, "synth.gain", 11.0), MIREL_FAILED);
    EXPECT_EQ(rec.names.size(), 1u);
    // Passing a null callback removes the registration and clears the realtime flag.
    ASSERT_EQ(mirel_settings_on_change_num(settings, "synth.gain", nullptr, nullptr), MIREL_OK);
    EXPECT_EQ(mirel_settings_is_realtime(settings, "synth.gain"), 0);
    ASSERT_EQ(mirel_settings_setnum(settings, "synth.gain", 0.7), MIREL_OK);
    EXPECT_EQ(rec.names.size(), 1u);

    // Type mismatches are refused.
    EXPECT_EQ(mirel_settings_on_change_int(settings, "synth.gain", nullptr, nullptr), MIREL_FAILED);
    EXPECT_EQ(mirel_settings_on_change_str(settings, "synth.polyphony", nullptr, nullptr), MIREL_FAILED);
}

TEST_F(SettingsTest, StringAndIntegerCallbacks)
{
    change_record rec;
    // Both callbacks write to the same record, so the order of its entries is the order of the
    // calls; a null string value reaches the callback as null and is recorded as "(null)".
    mirel_settings_on_change_str(
        settings, "synth.portamento-time",
        [](void *data, const char *name, const char *value) {
            auto *r = static_cast<change_record *>(data);
            r->names.push_back(name);
            r->values.push_back(value ? value : "(null)");
        },
        &rec);
    mirel_settings_on_change_int(
        settings, "synth.polyphony",
        [](void *data, const char *name, int value) {
            auto *r = static_cast<change_record *>(data);
            r->names.push_back(name);
            r->values.push_back(std::to_string(value));
        },
        &rec);
    mirel_settings_setstr(settings, "synth.portamento-time", "linear");
    mirel_settings_setstr(settings, "synth.portamento-time", nullptr);
    mirel_settings_setint(settings, "synth..polyphony", 32);
    EXPECT_EQ(rec.names, (std::vector<std::string>{"synth.portamento-time", "synth.portamento-time", "synth..polyphony"}));
    EXPECT_EQ(rec.values, (std::vector<std::string>{"linear", "(null)", "32"}));
}

TEST_F(SettingsTest, NumberNarrowedToFloat)
{
    float f = 0;
    // The stored default is the float 0.3f widened to double, so narrowing it back equals 0.3f
    // exactly.
    ASSERT_EQ(mirel_settings_getnum_float(settings, "synth.reverb.damp", &f), MIREL_OK);
    EXPECT_EQ(f, 0.3f);
    EXPECT_EQ(mirel_settings_getnum_float(settings, "synth.polyphony", &f), MIREL_FAILED);
}

struct int_list_case {
    const char *text;
    int capacity;
    std::vector<int> expected;
};

TEST(SettingsIntList, ParsesCommaSeparatedFields)
{
    // Fields are separated by commas and empty fields are skipped. "5x" reads as 5, "abc" as 0,
    // and " 7" as 7. Parsing stops once capacity values are stored, so capacity 2 keeps only 1 and
    // 2, and capacity 0 keeps nothing.
    const int_list_case cases[] = {
        {"1,10,99", 16, {1, 10, 99}},
        {",,3,,4,", 16, {3, 4}},
        {"5x,abc, 7", 16, {5, 0, 7}},
        {"1,2,3,4", 2, {1, 2}},
        {"1,2", 0, {}},
        {"", 4, {}},
        {",,,", 4, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Zeroed and sized 16, at least as large as any capacity in the cases; only the first n
        // entries, n being the count returned, are compared.
        int out[16] = {};
        int n = mirel_settings_parse_int_list(c.text, out, c.capacity);
        EXPECT_EQ(std::vector<int>(out, out + n), c.expected);
    }
}

TEST(SettingsNull, NullHandlesAreNeutral)
{
    double d;
    int i;
    char *s = nullptr;
    char buf[4];
    // With a null store every call is neutral: status calls return MIREL_FAILED, predicates return
    // 0, the option count is -1, concat returns null, and the void calls return without effect.
    EXPECT_EQ(mirel_settings_get_hints(nullptr, "synth.gain", &i), MIREL_FAILED);
    EXPECT_EQ(mirel_settings_is_realtime(nullptr, "synth.gain"), 0);
    EXPECT_EQ(mirel_settings_setstr(nullptr, "x", "y"), MIREL_FAILED);
    EXPECT_EQ(mirel_settings_copystr(nullptr, "x", buf, 4), MIREL_FAILED);
    EXPECT_EQ(mirel_settings_dupstr(nullptr, "x", &s), MIREL_FAILED);
    EXPECT_EQ(mirel_settings_str_equal(nullptr, "x", "y"), 0);
    EXPECT_EQ(mirel_settings_getstr_default(nullptr, "x", &s), MIREL_FAILED);
    EXPECT_EQ(mirel_settings_setnum(nullptr, "x", 1), MIREL_FAILED);
    EXPECT_EQ(mirel_settings_getnum(nullptr, "x", &d), MIREL_FAILED);
    EXPECT_EQ(mirel_settings_getnum_range(nullptr, "x", &d, &d), MIREL_FAILED);
    EXPECT_EQ(mirel_settings_getnum_default(nullptr, "x", &d), MIREL_FAILED);
    EXPECT_EQ(mirel_settings_setint(nullptr, "x", 1), MIREL_FAILED);
    EXPECT_EQ(mirel_settings_getint(nullptr, "x", &i), MIREL_FAILED);
    EXPECT_EQ(mirel_settings_getint_range(nullptr, "x", &i, &i), MIREL_FAILED);
    EXPECT_EQ(mirel_settings_getint_default(nullptr, "x", &i), MIREL_FAILED);
    EXPECT_EQ(mirel_settings_option_count(nullptr, "x"), -1);
    EXPECT_EQ(mirel_settings_option_concat(nullptr, "x", nullptr), nullptr);
    mirel_settings_foreach_option(nullptr, "x", nullptr, nullptr);
    mirel_settings_foreach(nullptr, nullptr, nullptr);
    delete_mirel_settings(nullptr);
}

TEST(SettingsConcurrency, ParallelWritersAndReaders)
{
    mirel_settings_t *settings = new_mirel_settings();
    std::vector<std::thread> threads;
    // Four threads share one store. The polyphony values 1 + (i + t) % 100 stay within 1..100,
    // inside the valid range, so every setint succeeds.
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([settings, t] {
            for (int i = 0; i < 500; i++) {
                mirel_settings_setint(settings, "synth.polyphony", 1 + (i + t) % 100);
                mirel_settings_setstr(settings, "shell.prompt", t % 2 ? "a>" : "bb>");
                char buf[8];
                mirel_settings_copystr(settings, "shell.prompt", buf, sizeof buf);
                // A reader must always see one of the two whole prompts, never a mix of "a>" and
                // "bb>"; both fit in the 8-byte buffer.
                EXPECT_TRUE(std::strcmp(buf, "a>") == 0 || std::strcmp(buf, "bb>") == 0);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    delete_mirel_settings(settings);
}

} // namespace
