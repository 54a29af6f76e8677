#pragma once
// The control channel: one JSON object per line in, one per line out
// ({"ok": true, ...} or {"ok": false, "error": "..."}). Commands:
//
//   {"cmd": "ping"}
//   {"cmd": "reset"}                          queues, files, faults, records and delivered
//                                             UIDs emptied; repeats taken, no bodies kept
//   {"cmd": "push", "queue": Q, "item": X}    Q: external (a text such as "12|AE1|uri"),
//                                             downlink, outbound_hl7 (objects, handed out
//                                             once), studies, worklist (handed out whole);
//                                             "for_count": N hands the item only to a
//                                             request asking for exactly N items
//   {"cmd": "file", "uri": U, "data_b64": B}  served by fetch requests; or "path": a file
//                                             on disk, streamed
//   {"cmd": "heartbeat_reply", "text": T}     the registration's reply text
//   {"cmd": "fault", "verb": V, ...}          V: prelude, psk_port, or a request verb
//                                             (echo, heartbeat, dicom, document, external,
//                                             downlink, fetch, confirm_routing,
//                                             failed_routing, studies, worklist, inbound_hl7,
//                                             outbound_hl7, confirm_hl7, unknown); fields:
//                                             reply, size_text, body, body_size, short_by,
//                                             final_reply, wrong_secret, close, psk_max_tls,
//                                             delay_ms, record_delay_ms (not for prelude: the
//                                             record shows how the session ended only that
//                                             much later), count (default: until cleared);
//                                             close: hang up unanswered (at the prelude, or
//                                             after the request's line)
//   {"cmd": "clear_faults"}
//   {"cmd": "repeats", "refuse": B}           B true: an upload of a DICOM instance whose
//                                             UID was delivered before is answered NO in
//                                             place of "OK", as the cloud service does;
//                                             false (the default): every upload is taken
//   {"cmd": "keep_bodies", "dir": D}          every upload's body written whole to
//                                             D/<seq>.body ("body_path" in its record);
//                                             "" (the default): not written
//   {"cmd": "queues"}                         the queues' lengths
//   {"cmd": "received", "clear": false}       every connection's record, oldest first;
//                                             "since": N only those numbered ("seq") N or
//                                             later, "bodies": false without "body_b64"
//   {"cmd": "wait", "count": N, "timeout_ms": T}   until N connections have ended
//   {"cmd": "settle", "timeout_ms": T}        until every connection taken before the
//                                             command has ended (a record is finished only
//                                             after the TLS close exchange that follows the
//                                             reply: a client may have its answer before)
//   {"cmd": "psk", "token": T}                the pre-shared key for T, in hexadecimal

#include "Session.h"
#include "State.h"

namespace cloudsim {

/// Serves one control connection on `fd` (owned by the caller) until it closes.
void serveControl(const Setup& setup, State& state, int fd);

} // namespace cloudsim
