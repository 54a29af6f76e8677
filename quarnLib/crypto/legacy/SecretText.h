#pragma once
// quarn::crypto::legacy::SecretText: a text that must never be shown, such as
// the pre-shared-key secret or a key. It has no text or JSON form, so it cannot
// be put into a message, a log record or an error by mistake, and its bytes are
// wiped when it ends.

#include "quarnLib/string/Str.h"

#include <string>

namespace quarn::crypto::legacy {

class SecretText {
public:
    SecretText() noexcept = default;
    /// Takes the text over; the caller's copy is left empty.
    explicit SecretText(string::Str&& text) noexcept : text_(std::move(text)) {}
    SecretText(const SecretText& other) : text_(other.text_) {}
    SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
    SecretText& operator=(const SecretText& other);
    SecretText& operator=(SecretText&& other) noexcept;
    ~SecretText() { wipe(); }

    /// The secret's bytes, for the one place that uses them.
    string::StrView reveal() const noexcept { return text_; }
    bool empty() const noexcept { return text_.empty(); }

private:
    /// Overwrites the bytes and empties the text.
    void wipe() noexcept;

    string::Str text_;
};

/// Overwrites the bytes of `text` (its whole capacity) and empties it.
void wipe(std::string& text) noexcept;

} // namespace quarn::crypto::legacy
