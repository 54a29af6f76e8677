#pragma once
// Configuration parameters read by path from the Systems Manager parameter store.
//
//   aws::zoz::load({"/site/a", "/site/b"});       // throws the first failure
//   if (auto value = aws::zoz::get("/site/a/x")) use(*value);
//
// `load` starts the HTTP layer when it is not started (aws::init) and reads each
// prefix in turn: one signed GetParametersByPath request per page of at most 10
// parameters, with decryption, directly under the prefix (not recursive), until
// the store returns no further token. Every value goes into one process-wide
// table under its full name; a later value of the same name replaces an earlier
// one. A failed page throws ZozParam "Failed to query for ZOZ parameters" with
// the store's error name and message; the pages read before it stay in the
// table, and later prefixes are not read. Credentials, region and endpoint come
// from aws/credentials.h. Values, credentials and signatures never reach a
// record: at Debug only "Loaded", the count, "ZOZ parameters for prefix" and the
// prefix.
//
// One recursive lock covers the table: a load holds it across all of its
// requests, so `get` on another thread waits for a running load.

#include "quarnLib/string/Str.h"

#include <optional>
#include <vector>

namespace quarn::net::aws::zoz {

/// Loads every prefix in order; throws quarn::Error.
void load(const std::vector<string::Str>& prefixes);

/// The value loaded under `name` (exact bytes), or nothing.
std::optional<string::Str> get(string::StrView name);

} // namespace quarn::net::aws::zoz
