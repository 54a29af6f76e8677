/*
 * Turns one JSON worklist item into DICOM attributes by walking fixed tables that pair a tag with
 * a member name. populateDataset takes the tables in order: patient rows, private rows in two
 * passes, request rows, then the step rows inside a sequence item. Each row goes through
 * writeWorklistMember, which decides whether the member is written at all. Toolkit failures travel
 * as exceptions through the helpers and become the returned Error, so the first one stops the
 * remaining rows.
 */
#include "edgeLib/service/dicom/worklistDataset.h"

#include "libquarncom/dcmtk/PrivateCreator.h"
#include "libquarncom/dcmtk/error.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dctag.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <source_location>
#include <string>

namespace edge::service::dcm::internal {

namespace {

struct WorklistRow {
    DcmTagKey tag;
    const char* key;
};

// Holds only the low byte of the element number; the high byte is the creator slot, known when the
// row is written.
struct WorklistPrivateRow {
    std::uint8_t elementByte;
    const char* key;
};

constexpr std::uint16_t kWorklistPrivateGroup = 0x6301;
constexpr const char* kWorklistPrivateCreator = "KRETZ_PRIVATE";
constexpr const char* kWorklistCharacterSet = "ISO_IR 192";

// Built on first use (thread-safe static initialisation), then only read.
const std::array<WorklistRow, 25>& worklistPatientRows() {
    // Change the array size together with the rows, here and in the other tables: too many rows do
    // not compile, but too few leave entries with a null key, which the member lookup would then
    // be given.
    static const std::array<WorklistRow, 25> rows{{
        {{0x0008, 0x0018}, "sop_instance_uid"},
        {{0x0008, 0x0020}, "study_date"},
        {{0x0008, 0x0016}, "class_uid"},
        {{0x0008, 0x0030}, "study_time"},
        {{0x0008, 0x1030}, "study_description"},
        {{0x0008, 0x0070}, "manufacturer"},
        {{0x0008, 0x1090}, "manufacturer_model_name"},
        {{0x0010, 0x0010}, "patient_name"},
        {{0x0010, 0x0020}, "patient_id"},
        {{0x0010, 0x0040}, "patient_sex"},
        {{0x0010, 0x0030}, "patients_birth_date"},
        {{0x0010, 0x1040}, "patient_address"},
        {{0x0008, 0x1050}, "performing_physician_name"},
        {{0x0008, 0x0090}, "referring_physician"},
        {{0x0008, 0x0092}, "referring_physician_address"},
        {{0x0020, 0x000D}, "study_instance_uid"},
        {{0x0020, 0x000E}, "series_instance_uid"},
        {{0x0020, 0x0011}, "series_number"},
        {{0x0020, 0x0013}, "instance_number"},
        {{0x0018, 0x0040}, "cine_rate"},
        {{0x0018, 0x1063}, "frame_time"},
        {{0x0028, 0x0030}, "pixel_spacing"},
        {{0x0010, 0x2154}, "patient_phone"},
        {{0x0008, 0x0094}, "referring_physician_phone"},
        {{0x0020, 0x0010}, "study_id"},
    }};
    return rows;
}

// Part A always sits in the creator slot (6301,0010).
constexpr std::array<WorklistPrivateRow, 4> kWorklistPrivateFixedRows{{
    {0x11, "ge_referring_physician_email"},
    {0x12, "ge_performing_physician_email"},
    {0x22, "ge_performing_physician_phone"},
    {0x10, "ge_patient_email"},
}};

// Part B sits in the creator's slot as the private-space search finds it.
constexpr std::array<WorklistPrivateRow, 4> kWorklistPrivateFoundRows{{
    {0x13, "ge_sonographer_email"},
    {0x23, "ge_sonographer_phone"},
    {0x24, "ge_patient_phone"},
    {0x25, "ge_referring_physician_phone"},
}};

const std::array<WorklistRow, 16>& worklistRequestRows() {
    static const std::array<WorklistRow, 16> rows{{
        {{0x0020, 0x1200}, "number_of_studies"},
        {{0x0020, 0x1208}, "num_study_instances"},
        {{0x0020, 0x1209}, "num_series_instances"},
        {{0x0020, 0x1206}, "num_series"},
        {{0x0008, 0x0061}, "modalities_in_study"},
        {{0x0008, 0x103E}, "series_description"},
        {{0x0010, 0x1001}, "other_patient_names"},
        {{0x0010, 0x1000}, "other_patient_ids"},
        {{0x0008, 0x1080}, "admitting_diagnosis_description"},
        {{0x0008, 0x0050}, "accession_number"},
        {{0x0040, 0x2017}, "filler_order_number"},
        {{0x0040, 0x2016}, "placer_order_number"},
        {{0x0032, 0x1032}, "requesting_physician"},
        {{0x0040, 0x1400}, "requested_procedure_comments"},
        {{0x0040, 0x2400}, "duzaviz_service_request_comments"},
        // Written after the rows above, on its own.
        {{0x0032, 0x1060}, "requested_procedure_description"},
    }};
    return rows;
}

// These rows serve twice: their keys decide whether a sequence item is needed, and then they list
// what goes into it.
const std::array<WorklistRow, 6>& worklistStepRows() {
    static const std::array<WorklistRow, 6> rows{{
        {{0x0008, 0x0060}, "modality"},
        {{0x0040, 0x0400}, "scheduled_procedure_comments"},
        {{0x0040, 0x0006}, "scheduled_performing_physician_name"},
        {{0x0040, 0x0002}, "scheduled_procedure_start_date"},
        {{0x0040, 0x0003}, "scheduled_procedure_start_time"},
        {{0x0040, 0x0001}, "scheduled_station_ae_title"},
    }};
    return rows;
}

// The default argument is evaluated at the call, so the error carries the caller's line and not
// this one.
void throwIfBad(const OFCondition& condition, std::source_location location = std::source_location::current()) {
    if (quarn::Error e = quarncom::makeDcmtkErr(condition, location)) throw e;
}

/// The member rule: writes `key` of `item` to `tag` of `target` when it is a
/// non-empty string or an integer; true when it wrote.
bool writeWorklistMember(DcmItem& target, const DcmTag& tag, const nlohmann::json& item, const char* key) {
    if (!item.is_object()) return false;
    const auto member = item.find(key);
    if (member == item.end()) return false;
    std::string text;
    // Unsigned is tested before integer because nlohmann's is_number_integer is true for unsigned
    // values too: 18446744073709551615 read as int64 would come out as -1. Other kinds leave the
    // text empty and end at the check below.
    if (member->is_string()) text = member->get_ref<const std::string&>();
    else if (member->is_number_unsigned()) text = std::to_string(member->get<std::uint64_t>());
    else if (member->is_number_integer()) text = std::to_string(member->get<std::int64_t>());
    if (text.empty()) return false;
    // OFTrue replaces an element already present under the tag, so of two writes to one tag the
    // later stays.
    throwIfBad(target.putAndInsertString(tag, text.c_str(), static_cast<Uint32>(text.size()), OFTrue));
    return true;
}

/// Writes the private rows into the block of the creator slot `slot`, and the
/// creator element after each row written.
template <std::size_t N>
void writeWorklistPrivateRows(DcmDataset& dataset, const std::array<WorklistPrivateRow, N>& rows, Uint16 slot,
                              const nlohmann::json& item) {
    for (const WorklistPrivateRow& row : rows) {
        // Slot 0x10 with element byte 0x11 gives 0x10 * 0x100 + 0x11 = 0x1011, so that row lands
        // on (6301,1011).
        DcmTag tag(DcmTagKey(kWorklistPrivateGroup, static_cast<Uint16>(slot * 0x100 + row.elementByte)),
                   kWorklistPrivateCreator);
        // The insert chooses the element type by the tag's VR, and a private tag missing from the
        // toolkit's dictionary has no usable one, so LO is set outright.
        tag.setVR(EVR_LO);
        if (!writeWorklistMember(dataset, tag, item, row.key)) continue;
        // Reached only after a row was written, so an item without private members leaves no lone
        // creator element. Later rows write the same value again. 13 is the length of
        // kWorklistPrivateCreator and must follow it.
        DcmTag creator(DcmTagKey(kWorklistPrivateGroup, slot), EVR_LO);
        throwIfBad(dataset.putAndInsertString(creator, kWorklistPrivateCreator, 13, OFTrue));
    }
}

} // namespace

quarn::Error populateDataset(DcmDataset& dataset, const nlohmann::json& item) noexcept {
    try {
        // 10 is the length of kWorklistCharacterSet; change the two together.
        throwIfBad(dataset.putAndInsertString(DcmTag(DCM_SpecificCharacterSet), kWorklistCharacterSet, 10, OFTrue));
        for (const WorklistRow& row : worklistPatientRows()) writeWorklistMember(dataset, DcmTag(row.tag), item, row.key);

        // The fixed rows come before the search so that a creator element they add at (6301,0010)
        // is already in the data set when the search looks for one.
        writeWorklistPrivateRows(dataset, kWorklistPrivateFixedRows, 0x10, item);
        auto found = quarncom::findPrivateSpace(dataset, kWorklistPrivateGroup, kWorklistPrivateCreator);
        if (!found) throw std::move(found).error();
        // The element number of the creator found is the slot: for (6301,0010), the row with byte
        // 0x13 goes to (6301,1013).
        writeWorklistPrivateRows(dataset, kWorklistPrivateFoundRows, found->first.tagKey.getElement(), item);

        for (const WorklistRow& row : worklistRequestRows()) writeWorklistMember(dataset, DcmTag(row.tag), item, row.key);

        if (item.is_object()) {
            // The outer loop only looks for the first step member present; the inner one then
            // writes all the rows, and the break keeps it to one sequence item. Presence is
            // enough: an item with just an empty "modality" gets a sequence item with nothing in
            // it.
            for (const WorklistRow& first : worklistStepRows()) {
                if (!item.contains(first.key)) continue;
                DcmItem* step = nullptr;
                // Item number -2 asks the toolkit to append a new item, so one already in the
                // sequence is not written over.
                throwIfBad(dataset.findOrCreateSequenceItem(DCM_ScheduledProcedureStepSequence, step, -2));
                // A good condition without an item is turned into an error here, before the
                // pointer is used.
                if (step == nullptr) throwIfBad(EC_MemoryExhausted);
                for (const WorklistRow& row : worklistStepRows())
                    writeWorklistMember(*step, DcmTag(row.tag), item, row.key);
                break;
            }
        }
        return quarn::Error();
    } catch (const std::exception& e) {
        return quarn::Error::fromStdException(e, std::nullopt, std::source_location::current());
    }
}

} // namespace edge::service::dcm::internal
