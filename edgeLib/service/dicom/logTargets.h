#pragma once
// The log targets of the DICOM listener's records: a level on the DICOM topic
// (a record passes when either is enabled).

#include "quarnLib/log/types.h"

#include <utility>

namespace edge::service::dcm::logTargets {

inline constexpr std::pair<quarn::log::Level, quarn::log::Topic> warn{quarn::log::Level::Warn, quarn::log::Topic::DICOM};
inline constexpr std::pair<quarn::log::Level, quarn::log::Topic> error{quarn::log::Level::Error, quarn::log::Topic::DICOM};
inline constexpr std::pair<quarn::log::Level, quarn::log::Topic> info{quarn::log::Level::Info, quarn::log::Topic::DICOM};
inline constexpr std::pair<quarn::log::Level, quarn::log::Topic> debug{quarn::log::Level::Debug, quarn::log::Topic::DICOM};

} // namespace edge::service::dcm::logTargets
