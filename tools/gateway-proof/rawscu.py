"""A bare C-STORE and worklist C-FIND sender that sends what it is given: any bytes as the data set,
any UIDs in the request, any AE titles. A broken or hostile modality, which
DCMTK's storescu cannot play (it reads and checks its files first).

    store(port, called, calling, sop_class, sop_uid, syntax, data_set) -> (status, note)
    find(port, called, calling, identifier, command_class) -> (final status, note)
    store_all(..., [(sop_uid, data_set), ...]) / find_all(..., [identifier, ...])
                                  several in one association -> [(status, note), ...]
    nested_data_set(depth, syntax, elements) / dicom_file(data_set, syntax, ...)
                                  data sets nested deeper than a toolkit writes them

Standard library only; one association per call, everything on 127.0.0.1 with
time-outs.
"""

import socket
import struct

APPLICATION_CONTEXT = b"1.2.840.10008.3.1.1.1"
IMPLEMENTATION_CLASS = b"1.2.826.0.1.3680043.9.7433.1.1"
IMPLICIT_LE, EXPLICIT_LE, BIG_ENDIAN = "1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"
MAX_PDU = 16384


def _pad(value, filler=b"\0"):
    return value + filler if len(value) % 2 else value


def _item(kind, body):
    return struct.pack(">BBH", kind, 0, len(body)) + body


def _element(group, element, value):
    """One implicit VR little endian element."""
    return struct.pack("<HHI", group, element, len(value)) + value


def _explicit_element(group, element, vr, value):
    """One explicit VR little endian element of a VR with a 16-bit length."""
    return struct.pack("<HH2sH", group, element, vr.encode(), len(value)) + value


def _command(sop_class, sop_uid, field=0x0001, message_id=1):
    """A C-STORE-RQ (or, with `field` 0x0020 and no `sop_uid`, a C-FIND-RQ)."""
    elements = (_element(0x0000, 0x0002, _pad(sop_class.encode()))
                + _element(0x0000, 0x0100, struct.pack("<H", field))
                + _element(0x0000, 0x0110, struct.pack("<H", message_id))
                + _element(0x0000, 0x0700, struct.pack("<H", 0))
                + _element(0x0000, 0x0800, struct.pack("<H", 0x0000))
                + (_element(0x0000, 0x1000, _pad(sop_uid.encode())) if sop_uid is not None else b""))
    return _element(0x0000, 0x0000, struct.pack("<I", len(elements))) + elements


def _ae(title):
    raw = title.encode("latin-1")[:16]
    return raw + b" " * (16 - len(raw))


def _associate_rq(called, calling, sop_class, syntax):
    context = (bytes([1, 0, 0, 0]) + _item(0x30, sop_class.encode())
               + _item(0x40, syntax.encode()))
    user = _item(0x51, struct.pack(">I", MAX_PDU)) + _item(0x52, IMPLEMENTATION_CLASS)
    body = (struct.pack(">HH", 1, 0) + _ae(called) + _ae(calling) + b"\0" * 32
            + _item(0x10, APPLICATION_CONTEXT) + _item(0x20, context) + _item(0x50, user))
    return struct.pack(">BBI", 0x01, 0, len(body)) + body


def _read_pdu(sock):
    head = _read_exact(sock, 6)
    kind, _, length = struct.unpack(">BBI", head)
    if length > 1 << 24:
        raise OSError(f"a PDU of {length} bytes")
    return kind, _read_exact(sock, length)


def _read_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise OSError("the gateway closed the connection")
        data += chunk
    return data


def _pdata(context_id, control, fragment):
    pdv = struct.pack(">IBB", len(fragment) + 2, context_id, control) + fragment
    return struct.pack(">BBI", 0x04, 0, len(pdv)) + pdv


def _status_of(command):
    """(0000,0900) of an implicit VR little endian command set."""
    at = 0
    while at + 8 <= len(command):
        group, element, length = struct.unpack_from("<HHI", command, at)
        if (group, element) == (0x0000, 0x0900) and length == 2:
            return struct.unpack_from("<H", command, at + 8)[0]
        at += 8 + length
    return None


def stored(status):
    """Whether a modality may forget an instance answered with `status`."""
    return status == 0 or status & 0xF000 == 0xB000 or status in (0x0001, 0x0107, 0x0116)


WORKLIST_FIND = "1.2.840.10008.5.1.4.31"


def store(port, called, calling, sop_class, sop_uid, syntax, data_set, timeout=120):
    """One association with one presentation context (`sop_class` in `syntax`)
    and one C-STORE of `data_set` (bytes, sent as they are). Returns (status or
    None, a note for the report: the status, or how the association ended)."""
    return store_all(port, called, calling, sop_class, syntax, [(sop_uid, data_set)], timeout)[0]


def store_all(port, called, calling, sop_class, syntax, instances, timeout=120):
    """store() of each (SOP Instance UID, data set) of `instances`, one after the
    other in one association; [(status or None, note)] in their order."""
    messages = [(_command(sop_class, uid, message_id=n), data) for n, (uid, data) in enumerate(instances, 1)]
    return _exchange(port, called, calling, sop_class, syntax, messages, timeout)


def find(port, called, calling, identifier, command_class=WORKLIST_FIND, syntax=IMPLICIT_LE, timeout=120):
    """One association with the worklist's presentation context and one C-FIND
    whose command names `command_class`, with `identifier` (bytes, sent as they
    are). Returns (the final status or None, a note: the statuses, or how the
    association ended)."""
    return find_all(port, called, calling, [identifier], command_class, syntax, timeout)[0]


def find_all(port, called, calling, identifiers, command_class=WORKLIST_FIND, syntax=IMPLICIT_LE, timeout=120):
    """find() of each of `identifiers`, one after the other in one association;
    [(final status or None, note)] in their order."""
    messages = [(_command(command_class, None, 0x0020, n), identifier) for n, identifier in enumerate(identifiers, 1)]
    return _exchange(port, called, calling, WORKLIST_FIND, syntax, messages, timeout)


def _exchange(port, called, calling, abstract_syntax, syntax, messages, timeout):
    """Each (command, data set) of `messages` in one association: [(final status
    or None, note)] for each; once the association ended, (None, how) for the rest."""
    answers = []

    def ended(note):
        return answers + [(None, note)] * (len(messages) - len(answers))

    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(_associate_rq(called, calling, abstract_syntax, syntax))
        kind, body = _read_pdu(sock)
        if kind == 0x03:
            return ended(f"association refused (result {body[1]}, source {body[2]}, reason {body[3]})")
        if kind == 0x07:
            return ended("association aborted")
        if kind != 0x02:
            return ended(f"unexpected PDU 0x{kind:02X} in place of the association's answer")
        at, accepted = 68, False
        while at + 4 <= len(body):
            item, length = body[at], struct.unpack_from(">H", body, at + 2)[0]
            if item == 0x21 and body[at + 6] == 0:
                accepted = True
            at += 4 + length
        if not accepted:
            sock.sendall(struct.pack(">BBIxxxx", 0x05, 0, 4))
            return ended(f"association refused its presentation context ({syntax})")
        for command, data_set in messages:
            try:
                sock.sendall(_pdata(1, 0x03, command))
                chunk = MAX_PDU - 12
                pieces = [data_set[i:i + chunk] for i in range(0, len(data_set), chunk)] or [b""]
                for i, piece in enumerate(pieces):
                    sock.sendall(_pdata(1, 0x02 if i + 1 == len(pieces) else 0x00, piece))
                pending = 0
                while True:
                    kind, body = _read_pdu(sock)
                    if kind == 0x07:
                        return ended("association aborted by the gateway"
                                     + (f" after {pending} pending" if pending else ""))
                    if kind == 0x04 and body[5] & 0x01:  # a command (one PDV per PDU from DCMTK)
                        status = _status_of(body[6:])
                        if status in (0xFF00, 0xFF01):
                            pending += 1
                        elif status is not None:
                            break
            except OSError as e:
                return ended(f"association aborted ({e})")
            answers.append((status, (f"{pending} pending, then " if pending else "") + f"0x{status:04X}"))
        try:
            sock.sendall(struct.pack(">BBIxxxx", 0x05, 0, 4))
            _read_pdu(sock)
        except OSError:
            pass
        return answers


UNDEFINED = 0xFFFFFFFF


def nested_data_set(depth, syntax, elements=()):
    """A little endian data set (implicit VR for IMPLICIT_LE, else explicit) of
    `elements` ((group, element, VR, text) below (0008,1115), in tag order), then
    the Referenced Series Sequence (0008,1115) holding itself `depth` levels deep:
    each level a sequence and one item, both of undefined length; a top-level
    sequence is level 1. Written byte by byte: a toolkit's writer recurses as deep
    as the data set nests."""
    explicit = syntax != IMPLICIT_LE
    head = b""
    for group, element, vr, text in elements:
        value = _pad(text.encode(), b"\0" if vr == "UI" else b" ")
        head += _explicit_element(group, element, vr, value) if explicit else _element(group, element, value)
    sequence = (struct.pack("<HH2sHI", 0x0008, 0x1115, b"SQ", 0, UNDEFINED) if explicit
                else struct.pack("<HHI", 0x0008, 0x1115, UNDEFINED))
    item = struct.pack("<HHI", 0xFFFE, 0xE000, UNDEFINED)
    ends = struct.pack("<HHIHHI", 0xFFFE, 0xE00D, 0, 0xFFFE, 0xE0DD, 0)
    return head + (sequence + item) * depth + ends * depth


def dicom_file(data_set, syntax, sop_class, sop_uid):
    """A DICOM file of `data_set` in `syntax`: the preamble, "DICM" and a minimal
    meta header (explicit VR little endian, as the file format has it)."""
    def ui(element, text):
        return _explicit_element(0x0002, element, "UI", _pad(text.encode(), b"\0"))

    version = struct.pack("<HH2sHI", 0x0002, 0x0001, b"OB", 0, 2) + b"\0\1"
    meta = (version + ui(0x0002, sop_class) + ui(0x0003, sop_uid) + ui(0x0010, syntax)
            + ui(0x0012, IMPLEMENTATION_CLASS.decode()))
    length = _explicit_element(0x0002, 0x0000, "UL", struct.pack("<I", len(meta)))
    return b"\0" * 128 + b"DICM" + length + meta + data_set


def data_set_of(data):
    """(the data set bytes, their transfer syntax UID or None) of a file's bytes:
    a file with a preamble and a meta header loses both; anything else is taken
    as a data set as it is (implicit VR little endian where it is one)."""
    if len(data) >= 132 and data[128:132] == b"DICM":
        at, syntax = 132, None
        while at + 8 <= len(data):
            group, element = struct.unpack_from("<HH", data, at)
            if group != 0x0002:
                break
            vr = data[at + 4:at + 6]
            if vr in (b"OB", b"OW", b"OF", b"SQ", b"UT", b"UN"):
                if at + 12 > len(data):
                    return data[132:], None
                length, start = struct.unpack_from("<I", data, at + 8)[0], at + 12
            else:
                length, start = struct.unpack_from("<H", data, at + 6)[0], at + 8
            if element == 0x0010:
                syntax = data[start:start + length].rstrip(b"\0 ").decode(errors="replace")
            at = start + length
        return data[at:], syntax
    return data, None


def element_text(data_set, syntax, group, element):
    """The text of a top-level element of a little endian data set (None when it
    is not found before the first element this reader cannot step over)."""
    at = 0
    explicit = syntax != IMPLICIT_LE and syntax is not None
    while at + 8 <= len(data_set):
        g, e = struct.unpack_from("<HH", data_set, at)
        if explicit:
            vr = data_set[at + 4:at + 6]
            if vr in (b"OB", b"OW", b"OF", b"SQ", b"UT", b"UN"):
                length, start = struct.unpack_from("<I", data_set, at + 8)[0], at + 12
            else:
                length, start = struct.unpack_from("<H", data_set, at + 6)[0], at + 8
        else:
            length, start = struct.unpack_from("<I", data_set, at + 4)[0], at + 8
        if (g, e) == (group, element):
            return data_set[start:start + length].rstrip(b"\0 ").decode(errors="replace")
        if length == 0xFFFFFFFF or (g, e) > (group, element):
            return None
        at = start + length
    return None
