#pragma once
// quarn::error::QuietErrors: a scope in which new Errors write no record.

namespace quarn::error {

/// While one lives on a thread, every Error made on that thread skips the record
/// it would write when made (under the Error topic, or its own log target). For
/// work whose failure texts must not reach the log as they are, such as the
/// conversion of a secret configuration value; the caller reports the failure in
/// its own words. Scopes nest.
class QuietErrors {
public:
    QuietErrors() noexcept { ++depth_; }
    ~QuietErrors() { --depth_; }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

    /// Whether a scope lives on this thread.
    static bool active() noexcept { return depth_ > 0; }

private:
    static inline thread_local int depth_ = 0;
};

} // namespace quarn::error
