// What an update run shows, recorded through its view: every text in order,
// the progress dots as the field then reads (one more "." behind what it
// held, as the window draws them), and the diagnostic lines.
//
//   RunTexts rec;
//   update_run(systems, rec.View());
//   EXPECT_EQ(without_percent(rec.shown), (std::vector<std::string>{...}));
//   EXPECT_EQ(percent_texts(rec.shown, "Update ").back(), "100%");
//
// With Diag::ToStandardError the view leaves the diagnostic lines where the
// program writes them without a view of its own, for tests that check
// standard error as a whole.
//
// Header only and portable.
#ifndef ZQ_TEST_RUNTEXTS_H
#define ZQ_TEST_RUNTEXTS_H

#include <string>
#include <vector>

#include "UpdateRun.h"

struct RunTexts {
    enum class Diag { Record, ToStandardError };

    std::vector<std::string> shown; // every text, dots included, in order
    std::vector<std::string> diag;
    std::string current; // what the field holds now

    // The view records into this object, which must outlive the run.
    UpdateRunView View(Diag d = Diag::Record)
    {
        UpdateRunView v;
        v.show = [this](const std::string& t) {
            shown.push_back(t);
            current = t;
        };
        if (d == Diag::Record)
            v.diag = [this](const std::string& t) { diag.push_back(t); };
        v.dot = [this]() {
            current += ".";
            shown.push_back(current);
        };
        return v;
    }
};

// Whether texts[i] is a progress dot: the text before it and one more ".".
inline bool is_dot(const std::vector<std::string>& texts, size_t i)
{
    return i > 0 && texts[i] == texts[i - 1] + ".";
}

inline bool is_percent(const std::string& text)
{
    return !text.empty() && text.back() == '%';
}

// The texts without the percentages, for comparing the fixed part of a run.
inline std::vector<std::string> without_percent(const std::vector<std::string>& texts)
{
    std::vector<std::string> out;
    for (const std::string& t : texts)
        if (!is_percent(t))
            out.push_back(t);
    return out;
}

// The texts without the percentages and without the dots.
inline std::vector<std::string> fixed_texts(const std::vector<std::string>& texts)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < texts.size(); ++i)
        if (!is_percent(texts[i]) && !is_dot(texts, i))
            out.push_back(texts[i]);
    return out;
}

// The percentages shown behind `prefix` ("42%"), in order.
inline std::vector<std::string> percent_texts(const std::vector<std::string>& texts,
                                              const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& t : texts)
        if (t.size() > prefix.size() && t.compare(0, prefix.size(), prefix) == 0 && is_percent(t))
            out.push_back(t.substr(prefix.size()));
    return out;
}

#endif
