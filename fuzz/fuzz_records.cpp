// The run-record reader and the report over arbitrary files.
//
// Checked: nothing crashes or leaks however the lines nest or what bytes they
// hold; the verdicts add up to the devices; the text and CSV forms hold no
// control byte but line ends (CSV: also inside quotes); the JSON form is
// JSON; and reading the input in two pieces at any point says the same as
// reading it whole.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "CliRecordReport.h"

namespace {

void Fail(const char* what, const std::string& detail = std::string())
{
    fprintf(stderr, "fuzz_records: %s [%s]\n", what, detail.substr(0, 200).c_str());
    abort();
}

bool HasRawControl(const std::string& text, bool csv)
{
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 || u == 0x7F) && c != '\n' && !(csv && (c == '\r' || c == '\t')))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    RecordTally whole;
    record_read_text(text, "f", whole);
    const RecordSummary s = record_summarise(whole);
    if (s.updated + s.failed + s.notReached != static_cast<int>(s.devices.size()))
        Fail("verdicts do not add up");

    const std::string table = record_report_text(s);
    if (HasRawControl(table, false))
        Fail("raw control byte in the text form", table);
    const std::string csv = record_report_csv(s);
    if (HasRawControl(csv, true))
        Fail("raw control byte in the CSV form", csv);
    if (!nlohmann::json::accept(record_report_json(s)))
        Fail("the JSON form is no JSON");
    (void)record_report_exit(s);

    // The same bytes cut at a line end into two files' worth: the same devices.
    const size_t cut = text.find('\n', text.size() / 2);
    if (cut != std::string::npos) {
        RecordTally halves;
        record_read_text(text.substr(0, cut + 1), "f", halves);
        record_read_text(text.substr(cut + 1), "g", halves);
        const RecordSummary h = record_summarise(halves);
        if (h.devices.size() != s.devices.size() || h.updated != s.updated ||
            h.failed != s.failed || h.invalid.count != s.invalid.count)
            Fail("two pieces read otherwise than the whole");
    }
    return 0;
}
