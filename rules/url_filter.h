// URL rule record, as the store keeps it. The URL filter and the parental
// hooks share the table: URL rules store the front end's URL, parental rules
// a composed text (keyword, weekdays and time window run together).
#pragma once

#include <cstddef>
#include <cstdint>

struct __attribute__((packed)) UrlFilterEntry {
    // Start of the rule text. A text of more than 33 characters runs on over
    // createTime: the text may use the whole record but its last byte.
    char ruleText[34];
    char createTime[32];  // creation time, written before the rule text
    uint8_t reserved[21]; // always zero
};

static_assert(sizeof(UrlFilterEntry) == 87);
static_assert(offsetof(UrlFilterEntry, ruleText) == 0);
static_assert(offsetof(UrlFilterEntry, createTime) == 34);
static_assert(offsetof(UrlFilterEntry, reserved) == 66);

namespace urlrule {

// Room for the rule text and its NUL: the whole record.
inline constexpr size_t kRuleTextSize = sizeof(UrlFilterEntry);

// The rule text spans the record from its first byte, so it is written and
// read through the record's bytes, not through the 34-byte field.
inline char *ruleText(UrlFilterEntry &entry) { return reinterpret_cast<char *>(&entry); }
inline const char *ruleText(const UrlFilterEntry &entry) { return reinterpret_cast<const char *>(&entry); }

// A parental rule text: the keyword with its 17 trailing characters, the
// week mask in three digits, start and end time in four each.
inline constexpr size_t kParentalTextSize = 64;   // at most 63 characters
inline constexpr size_t kParentalTail = 17;       // characters after the keyword
inline constexpr size_t kParentalFixedPart = 28;  // tail, week digits, two times

// Composes the parental rule text into out; false, with out unusable, when
// the parts would not give a text that the display form can split again:
// times of other than four characters, a week mask outside 0..999, a
// keyword field shorter than its 17 trailing characters, or more than 63
// characters in all.
bool composeParental(const char *urlKeyword, int week, const char *startTime, const char *endTime,
                     char (&out)[kParentalTextSize]);

}  // namespace urlrule
