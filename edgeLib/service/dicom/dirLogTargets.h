#pragma once
// The log targets of the watched DICOM folder's records: a level on the
// DicomFolder topic (a record passes when either is enabled), or the topic alone.

#include "quarnLib/log/types.h"

#include <utility>

namespace edge::service::dcm::dirLogTargets {

inline constexpr std::pair<quarn::log::Level, quarn::log::Topic> error{quarn::log::Level::Error,
                                                                       quarn::log::Topic::DicomFolder};
inline constexpr std::pair<quarn::log::Level, quarn::log::Topic> warn{quarn::log::Level::Warn,
                                                                      quarn::log::Topic::DicomFolder};
inline constexpr std::pair<quarn::log::Level, quarn::log::Topic> info{quarn::log::Level::Info,
                                                                      quarn::log::Topic::DicomFolder};
inline constexpr quarn::log::Topic topic = quarn::log::Topic::DicomFolder;

} // namespace edge::service::dcm::dirLogTargets
