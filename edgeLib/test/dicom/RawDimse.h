#pragma once
// DIMSE requests whose data sets go out as the bytes a test gives, for the DICOM
// listener's tests: data sets the toolkit could not write (its writer recurses
// as its reader does, one level of its call stack per sequence level). The
// command set is written here in implicit VR little endian, and both go out as
// PDVs as large as the peer takes, on an association the toolkit opened.
//
//     const std::string command = rawCommand(0x0020, UID_FINDModalityWorklistInformationModel, 1);
//     if (!sendPDVs(*association, DUL_COMMANDPDV, 1, command) ||
//         !sendPDVs(*association, DUL_DATASETPDV, 1, identifier)) ...
//     ... DIMSE_receiveCommand for the answer ...

#include "libquarncom/test/support/nested.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace edge::test {

/// `value` as `bytes` little endian bytes.
inline std::string littleEndian(std::uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
    return out;
}

/// One implicit VR little endian element, its value padded to an even length
/// with a zero byte.
inline std::string implicitElement(std::uint16_t group, std::uint16_t element, std::string value) {
    return quarncom::test::internal::element(group, element, "", std::move(value), true, false);
}

/// The command set of a request with a data set: Command Field `field` (0x0001
/// C-STORE-RQ, 0x0020 C-FIND-RQ), Affected SOP Class `sopClass`, Message ID
/// `messageId`, medium priority and, where one is given, Affected SOP Instance
/// UID `sopInstance`.
inline std::string rawCommand(std::uint16_t field, const std::string& sopClass, std::uint16_t messageId,
                              const std::string& sopInstance = {}) {
    std::string fields = implicitElement(0x0000, 0x0002, sopClass) + implicitElement(0x0000, 0x0100, littleEndian(field, 2)) +
                         implicitElement(0x0000, 0x0110, littleEndian(messageId, 2)) +
                         implicitElement(0x0000, 0x0700, littleEndian(0, 2)) +
                         implicitElement(0x0000, 0x0800, littleEndian(0x0000, 2));
    if (!sopInstance.empty()) fields += implicitElement(0x0000, 0x1000, sopInstance);
    return implicitElement(0x0000, 0x0000, littleEndian(static_cast<std::uint32_t>(fields.size()), 4)) + fields;
}

/// `bytes` as PDVs of `kind` on presentation context `context`, each as large as
/// the peer takes, the last one marked; false when one could not be written.
inline bool sendPDVs(T_ASC_Association& association, DUL_DATAPDV kind, T_ASC_PresentationContextID context,
                     const std::string& bytes) {
    const std::size_t piece = association.sendPDVLength;
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(piece, bytes.size() - at);
        std::string chunk = bytes.substr(at, n);
        DUL_PDV pdv{};
        pdv.fragmentLength = static_cast<unsigned long>(n);
        pdv.presentationContextID = context;
        pdv.pdvType = kind;
        pdv.lastPDV = at + n == bytes.size() ? OFTrue : OFFalse;
        pdv.data = chunk.data();
        DUL_PDVLIST list{};
        list.count = 1;
        list.pdv = &pdv;
        if (DUL_WritePDVs(&association.DULassociation, &list).bad()) return false;
        at += n;
    } while (at < bytes.size());
    return true;
}

} // namespace edge::test
