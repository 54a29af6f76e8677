#pragma once
// DIMSE requests whose data sets go out as the bytes a test gives, for the DICOM
// listener's tests: data sets the toolkit could not write (its writer recurses
// as its reader does, one level of its call stack per sequence level). The
// command set is written here in implicit VR little endian, and both go out as
// PDVs as large as the peer takes, on an association the toolkit opened; or,
// packed into P-DATA-TF PDUs in ways the toolkit never packs them, as raw bytes
// on its connection.
//
//     const std::string command = rawCommand(0x0020, UID_FINDModalityWorklistInformationModel, 1);
//     if (!sendPDVs(*association, DUL_COMMANDPDV, 1, command) ||
//         !sendPDVs(*association, DUL_DATASETPDV, 1, identifier)) ...
//     if (!sendRaw(*association, packedRequest(Packing::CommandWithAllData, 1, command, identifier, 64))) ...
//     ... DIMSE_receiveCommand for the answer ...

#include "libquarncom/test/support/nested.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dcmlayer.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dimse.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

/// How a request's command set and data set are packed into P-DATA-TF PDUs (any
/// packing is legal: a PDU may carry any number of PDVs).
enum class Packing {
    CommandApart,       ///< the command set in a PDU of its own, then one data PDV per PDU
    CommandWithOneData, ///< the first data PDV in the command set's PDU, then one per PDU
    CommandWithAllData, ///< the command set and every data PDV in one PDU
    DataInPairs,        ///< the command set apart, then two data PDVs per PDU
    CommandInFragments, ///< the command set in three PDUs, cut inside element headers, then the data apart
};

inline const char* packingName(Packing packing) {
    switch (packing) {
    case Packing::CommandApart:
        return "command apart";
    case Packing::CommandWithOneData:
        return "command with one data PDV";
    case Packing::CommandWithAllData:
        return "command with all data PDVs";
    case Packing::DataInPairs:
        return "data PDVs in pairs";
    case Packing::CommandInFragments:
        return "command in fragments";
    }
    return "?";
}

/// `value` as 4 big endian bytes.
inline std::string bigEndian32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16 & 0xFF), static_cast<char>(value >> 8 & 0xFF),
            static_cast<char>(value & 0xFF)};
}

/// One PDV item: `data` on context `context`, its control header `control`
/// (bit 0 a command fragment, bit 1 the last one).
inline std::string pdvItem(T_ASC_PresentationContextID context, unsigned char control, std::string_view data) {
    return bigEndian32(static_cast<std::uint32_t>(data.size() + 2)) + static_cast<char>(context) +
           static_cast<char>(control) + std::string(data);
}

/// A P-DATA-TF PDU holding `items`.
inline std::string dataPdu(const std::string& items) {
    return std::string("\x04\x00", 2) + bigEndian32(static_cast<std::uint32_t>(items.size())) + items;
}

/// The PDUs of one request on `context`: `command` (as rawCommand makes it),
/// then `dataSet` in PDVs of `piece` bytes (the last one shorter, at least two
/// of them), packed as `packing` says. The command set's fragments are cut
/// inside element headers, at odd offsets (which the toolkit loses): 1 byte
/// into the one after the group length, and 1 byte into the Command Field's.
inline std::string packedRequest(Packing packing, T_ASC_PresentationContextID context, const std::string& command,
                                 const std::string& dataSet, std::size_t piece) {
    std::vector<std::string> data;
    for (std::size_t at = 0; at < dataSet.size(); at += piece) {
        const std::size_t n = std::min(piece, dataSet.size() - at);
        data.push_back(pdvItem(context, at + n == dataSet.size() ? 0x02 : 0x00, std::string_view(dataSet).substr(at, n)));
    }
    const std::string whole = pdvItem(context, 0x03, command);
    std::string out;
    std::size_t next = 0; // the first data PDV not yet packed
    switch (packing) {
    case Packing::CommandApart:
    case Packing::DataInPairs:
        out = dataPdu(whole);
        break;
    case Packing::CommandWithOneData:
        out = dataPdu(whole + data[next++]);
        break;
    case Packing::CommandWithAllData: {
        std::string items = whole;
        for (; next < data.size(); ++next) items += data[next];
        out = dataPdu(items);
        break;
    }
    case Packing::CommandInFragments: {
        const std::size_t field = command.find(std::string("\0\0\0\x01", 4), 12);
        const std::string_view all(command);
        out = dataPdu(pdvItem(context, 0x01, all.substr(0, 13))) +
              dataPdu(pdvItem(context, 0x01, all.substr(13, field + 1 - 13))) +
              dataPdu(pdvItem(context, 0x03, all.substr(field + 1)));
        break;
    }
    }
    const std::size_t perPdu = packing == Packing::DataInPairs ? 2 : 1;
    while (next < data.size()) {
        std::string items;
        for (std::size_t i = 0; i < perPdu && next < data.size(); ++i) items += data[next++];
        out += dataPdu(items);
    }
    return out;
}

/// Writes `bytes` as they are on the association's connection; false when they
/// could not all be written.
inline bool sendRaw(T_ASC_Association& association, const std::string& bytes) {
    DcmTransportConnection* connection = DUL_getTransportConnection(association.DULassociation);
    if (connection == nullptr) return false;
    std::string left = bytes;
    while (!left.empty()) {
        const ssize_t n = connection->write(left.data(), left.size());
        if (n <= 0) return false;
        left.erase(0, static_cast<std::size_t>(n));
    }
    return true;
}

/// A requestor's transport layer (ASC_setTransportLayer) whose associations
/// announce no limit on the PDUs they receive (a maximum length of 0), which the
/// toolkit never announces itself.
class UnlimitedPduLayer final : public DcmTransportLayer {
public:
    DcmTransportConnection* createConnection(DcmNativeSocketType socket, OFBool) override {
        return new Connection(socket);
    }

private:
    class Connection final : public DcmTCPConnection {
    public:
        using DcmTCPConnection::DcmTCPConnection;
        ssize_t write(void* buf, size_t nbyte) override {
            auto* bytes = static_cast<unsigned char*>(buf);
            if (nbyte > 0 && bytes[0] == 0x01) {
                // The A-ASSOCIATE-RQ, written whole: its Maximum Length sub-item to 0.
                static constexpr unsigned char maxLength[] = {0x51, 0x00, 0x00, 0x04};
                unsigned char* const end = bytes + nbyte;
                unsigned char* const found = std::search(bytes, end, std::begin(maxLength), std::end(maxLength));
                if (end - found >= 8) std::fill_n(found + 4, 4, 0);
            }
            return DcmTCPConnection::write(buf, nbyte);
        }
    };
};

} // namespace edge::test
