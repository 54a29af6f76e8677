// The pieces of the worklist C-FIND: the time keys of a scheduled start, the
// query string sent to the cloud (one percent-encoded line whatever the request
// holds), the identifier built from a worklist item, and the find provider's
// callback from the first call to the last (pending, success, failure, cancel).

#include "edgeLib/service/dicom/cfind.h"
#include "edgeLib/service/dicom/worklistDataset.h"
#include "quarnLib/net/urlEncoding.h"
#include "quarnLib/time/formatTime.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmnet/dimse.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using edge::service::dcm::internal::buildWorklistQuery;
using edge::service::dcm::internal::findSCPWorklistCallback;
using edge::service::dcm::internal::getTimeKeys;
using edge::service::dcm::internal::populateDataset;
using edge::service::dcm::internal::QueryEntry;
using edge::service::dcm::internal::WorklistFindContext;
using edge::service::dcm::internal::WorklistSearch;
using nlohmann::json;
using ::testing::ElementsAre;

// 1704101400 is 2024-01-01 09:30:00 UTC. The extra 900 ms show that the code under test cuts to
// the whole second: if it rounded, its "now" would end in 01 and miss the expected text.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1704101400)) + std::chrono::milliseconds(900);

// Formats the same instant as `kNow`, without its milliseconds, in the machine's local zone.
// Expected dates and times go through this helper, not literals, so that the tests hold in
// whatever time zone they run.
std::string localText(const char* pattern) {
    return quarn::time::formatLocalTime(pattern, 1704101400);
}

/// The keys of a query string and their decoded values, in order.
std::vector<std::pair<std::string, std::string>> fieldsOf(const std::string& query) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t begin = 0;
    // `<=` rather than `<` keeps an empty last field: "a=1&" gives ("a", "1") and ("", ""), and an
    // empty query gives one empty field, so a stray separator shows up in the comparisons. The
    // loop ends because `begin` becomes size + 1 after the last field.
    while (begin <= query.size()) {
        std::size_t end = query.find('&', begin);
        if (end == std::string::npos) end = query.size();
        const std::string field = query.substr(begin, end - begin);
        const std::size_t eq = field.find('=');
        // Decoding comes after the split at '&' and the first '='. An encoded %26 or %3D therefore
        // stays inside its value, while a raw one would show as another field or a cut value. A
        // field without '=' becomes a key with an empty value; keys are compared undecoded.
        fields.emplace_back(field.substr(0, eq), eq == std::string::npos ? "" : quarn::net::urlDecode(field.substr(eq + 1)));
        begin = end + 1;
    }
    return fields;
}

// Order and duplicates are kept, so `ElementsAre` on the result catches an added, repeated or
// moved key.
std::vector<std::string> keysOf(const std::string& query) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : fieldsOf(query)) keys.push_back(key);
    return keys;
}

/// A request identifier: top-level strings, and the step item's strings when `step` is given.
std::unique_ptr<DcmDataset> request(const std::map<DcmTagKey, std::string>& top,
                                    const std::optional<std::map<DcmTagKey, std::string>>& step) {
    auto ds = std::make_unique<DcmDataset>();
    for (const auto& [tag, value] : top) EXPECT_TRUE(ds->putAndInsertString(tag, value.c_str()).good());
    if (step) {
        DcmItem* item = nullptr;
        // Item number -2 appends a new item and creates the sequence if needed. An empty `step`
        // map thus still yields a sequence with one empty item, whereas `nullopt` yields no
        // sequence at all; the query tests rely on that difference.
        EXPECT_TRUE(ds->findOrCreateSequenceItem(DCM_ScheduledProcedureStepSequence, item, -2).good());
        for (const auto& [tag, value] : *step) EXPECT_TRUE(item->putAndInsertString(tag, value.c_str()).good());
    }
    return ds;
}

std::string textOf(DcmItem& item, const DcmTagKey& tag) {
    OFString value;
    // A missing element reads as "<absent>" and one that is present but empty as "", so a test can
    // tell "not written" from "written empty". Multiple values come back joined by backslashes.
    // The lookup stays at the item's own level and does not go down into sequences.
    if (item.findAndGetOFStringArray(tag, value).bad()) return "<absent>";
    return value.c_str();
}

// The rows pin how ranges split: dates "20240101-20240105" with times "0800-1700" give start
// 202401010800 and end 202401051700, the times not padded to seconds. A one-sided range counts as
// its one value, and a single time sets only the start, leaving the end at 235959. Without a
// usable date the whole of today is asked for and the time is ignored.
TEST(WorklistTimeKeys, StartAndEndFollowTheScheduledDateAndTimeUnwidened) {
    // Today is taken from `kNow`, not from the real clock, so the rows without a date give the
    // same result on whatever day the test runs.
    const std::string today = localText("%Y%m%d");
    const struct {
        std::optional<std::string> date, time;
        std::string start, end;
    } cases[] = {
        {"20240101", std::nullopt, "20240101000000", "20240101235959"},
        {"20240101", "", "20240101000000", "20240101235959"},
        {"20240101-20240105", "0800-1700", "202401010800", "202401051700"},
        {"20240101", "0800", "202401010800", "20240101235959"},
        {"-20240105", std::nullopt, "20240105000000", "20240105235959"},
        {"20240101-", std::nullopt, "20240101000000", "20240101235959"},
        {"20240101", "-1700", "202401011700", "20240101235959"},
        {std::nullopt, "0800-1700", today + "000000", today + "235959"},
        {"", std::nullopt, today + "000000", today + "235959"},
        {"--", "0800", today + "000000", today + "235959"},
        {"20240101", "-", "20240101000000", "20240101235959"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date.value_or("<none>") + " / " + c.time.value_or("<none>"));
        const auto keys = getTimeKeys(kNow, c.date, c.time);
        // `ElementsAre` also fixes the number and order of the entries; the order matters because
        // they appear in the query line in this sequence.
        EXPECT_THAT(keys, ElementsAre(QueryEntry{"start", c.start}, QueryEntry{"end", c.end},
                                      QueryEntry{"now", localText("%Y%m%d%H%M%S")}));
    }
}

TEST(WorklistQuery, TheModalitysQueryBecomesTheDocumentedLine) {
    // The empty patient ID must not appear in the line, and the caret of the name must arrive as a
    // blank, encoded %20. The step item has a date but no time, so the start and end span that
    // whole day.
    const auto ds = request({{DCM_PatientName, "DOE^JANE"}, {DCM_PatientID, ""}},
                            std::map<DcmTagKey, std::string>{{DCM_Modality, "US"},
                                                             {DCM_ScheduledStationAETitle, "US01"},
                                                             {DCM_ScheduledProcedureStepStartDate, "20240101"}});
    // The station's AE title comes before the modality although its tag is the higher one: the
    // line has an order of its own, independent of the order of elements in the dataset.
    EXPECT_EQ(buildWorklistQuery({"US01", "GATEWAY"}, *ds, kNow),
              "calling_aetitle=US01&called_aetitle=GATEWAY&name=DOE%20JANE&aetitle=US01&modality=US"
              "&start=20240101000000&end=20240101235959&now=" +
                  localText("%Y%m%d%H%M%S"));
}

// Wildcards are treated by key: in the name, '*', '?' and '^' each become one blank, so "^DOE?^*"
// gives one blank before DOE and three after it. In the other keys they stay and are only
// percent-encoded, as "12*" becomes 12%2A. The time keys depend on the presence of a step item,
// not on its content.
TEST(WorklistQuery, KeysAndValuesPerRequest) {
    using Step = std::optional<std::map<DcmTagKey, std::string>>;
    const struct {
        const char* name;
        std::map<DcmTagKey, std::string> top;
        Step step;
        std::string query; // "now" and the dates of today left out when there is no step item
    } cases[] = {
        {"no step item: the AE titles and the patient keys only",
         {{DCM_PatientName, "SMITH*"}, {DCM_PatientID, "12*"}, {DCM_PatientBirthDate, "19700101-19801231"},
          {DCM_PatientSex, "F"}, {DCM_AccessionNumber, "A?1"}},
         std::nullopt,
         "calling_aetitle=MOD&called_aetitle=GW&name=SMITH%20&patientid=12%2A&birthdate=19700101-19801231&sex=F"
         "&accession=A%3F1"},
        {"wildcard name components become blanks, nothing trimmed", {{DCM_PatientName, "^DOE?^*"}}, std::nullopt,
         "calling_aetitle=MOD&called_aetitle=GW&name=%20DOE%20%20%20"},
        {"empty elements are left out like missing ones",
         {{DCM_PatientName, ""}, {DCM_PatientID, ""}, {DCM_AccessionNumber, ""}}, std::nullopt,
         "calling_aetitle=MOD&called_aetitle=GW"},
        {"an empty step item still sends the time keys", {}, Step(std::map<DcmTagKey, std::string>{}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ds = request(c.top, c.step);
        const std::string query = buildWorklistQuery({"MOD", "GW"}, *ds, kNow);
        if (!c.step) {
            EXPECT_EQ(query, c.query);
        } else {
            // Only the keys are compared here, so the empty `query` of such a row is not an
            // expectation. The values of the time keys are covered by the tests above.
            EXPECT_THAT(keysOf(query), ElementsAre("calling_aetitle", "called_aetitle", "start", "end", "now"));
        }
    }
}

TEST(WorklistQuery, HostileValuesArriveEncodedInOneLineAndAddNoField) {
    const std::string longName(1000, 'x');
    // Each value would damage a line built by plain joining: "A&patientid=1" would add a field, CR
    // LF would break the line, and "100%25" must go out as 100%2525 or it would decode to "100%".
    // The NUL value needs its explicit length of 5, since a string built from the bare literal
    // would end at the NUL.
    const std::string hostile[] = {"O'BRIEN\"X", "A&patientid=1", "A|~~\r\nT|STUDIES", "100%25", "x=y&z",
                                   longName, "M\xC3\xBCLLER^J\xC3\xBCRGEN", std::string("NUL\0X", 5)};
    for (const std::string& value : hostile) {
        SCOPED_TRACE(value.substr(0, 40));
        const auto ds = request({{DCM_PatientID, value}, {DCM_AccessionNumber, value}},
                                std::map<DcmTagKey, std::string>{{DCM_Modality, value}, {DCM_ScheduledStationAETitle, "AE"}});
        const std::string query = buildWorklistQuery({"CALL\"ING", "CA&LLED"}, *ds, kNow);
        // The whole query must match, so a single raw quote, line break, '|' or byte above 0x7F
        // fails the test. '%' is allowed because it introduces the encoded bytes.
        EXPECT_TRUE(std::regex_match(query, std::regex("[A-Za-z0-9._~%&=-]*"))) << query;
        const auto fields = fieldsOf(query);
        EXPECT_THAT(keysOf(query), ElementsAre("calling_aetitle", "called_aetitle", "patientid", "accession",
                                               "aetitle", "modality", "start", "end", "now"));
        // What the toolkit keeps of the value (up to a NUL) comes back whole.
        const std::string kept = value.substr(0, value.find('\0'));
        // The indexes follow the key order checked just above: 0 and 1 are the AE titles, 2 and 3
        // the patient ID and accession number, 5 the modality. Index 4 is the fixed station title
        // "AE". The AE titles carry a quote and an ampersand too, as they are encoded like the
        // other values.
        EXPECT_EQ(fields[0].second, "CALL\"ING");
        EXPECT_EQ(fields[1].second, "CA&LLED");
        EXPECT_EQ(fields[2].second, kept);
        EXPECT_EQ(fields[3].second, kept);
        EXPECT_EQ(fields[5].second, kept);
    }
}

TEST(WorklistDataset, MembersAreWrittenByTheFixedMapping) {
    const struct {
        const char* name;
        json item;
        std::map<DcmTagKey, std::string> present;
        // Tags that must have no element at all; an element written with an empty value would fail
        // the row as well.
        std::vector<DcmTagKey> absent;
        // Number of items in the step sequence, 0 when there is no sequence. A step key makes the
        // item by being there, even if its value is null and writes nothing.
        int stepItems;
    } cases[] = {
        {"strings at the top and in the step item",
         {{"patient_name", "DOE^JANE"}, {"accession_number", "A1"}, {"modality", "US"}},
         {{DCM_PatientName, "DOE^JANE"}, {DCM_AccessionNumber, "A1"}},
         {DcmTagKey(0x6301, 0x0010), DCM_PatientID},
         1},
        {"an integer is written as its text; other kinds and empty strings write nothing",
         {{"series_number", 5}, {"instance_number", -7}, {"cine_rate", 4294967296ull}, {"frame_time", 33.3},
          {"study_id", true}, {"patient_id", nullptr}, {"study_description", ""}, {"manufacturer", json::array()}},
         {{DCM_SeriesNumber, "5"}, {DCM_InstanceNumber, "-7"}, {DCM_CineRate, "4294967296"}},
         {DCM_FrameTime, DCM_StudyID, DCM_PatientID, DCM_StudyDescription, DCM_Manufacturer},
         0},
        {"a backslash separates values", {{"pixel_spacing", "0.5\\0.25"}}, {{DCM_PixelSpacing, "0.5\\0.25"}}, {}, 0},
        {"names are compared exactly", {{"Patient_Name", "X"}, {"ACCESSION_NUMBER", "A"}}, {},
         {DCM_PatientName, DCM_AccessionNumber}, 0},
        {"a step key holding null still makes the (empty) step item", {{"scheduled_station_ae_title", nullptr}}, {},
         {}, 1},
        {"every group",
         {{"study_instance_uid", "1.2.3"}, {"requested_procedure_description", "Abdomen"},
          {"other_patient_ids", "O1"}, {"duzaviz_service_request_comments", "c"}, {"referring_physician_phone", "555"}},
         {{DCM_StudyInstanceUID, "1.2.3"}, {DCM_RequestedProcedureDescription, "Abdomen"},
          {DcmTagKey(0x0010, 0x1000), "O1"}, {DCM_ImagingServiceRequestComments, "c"},
          {DCM_ReferringPhysicianTelephoneNumbers, "555"}},
         {},
         0},
        {"only the patient's private e-mail", {{"ge_patient_email", "p@x"}},
         {{DcmTagKey(0x6301, 0x0010), "KRETZ_PRIVATE"}, {DcmTagKey(0x6301, 0x1010), "p@x"}},
         {DcmTagKey(0x6301, 0x1013)}, 0},
        {"both parts of the private block",
         {{"ge_patient_email", "p@x"}, {"ge_sonographer_email", "s@x"}, {"ge_referring_physician_phone", "9"}},
         {{DcmTagKey(0x6301, 0x0010), "KRETZ_PRIVATE"}, {DcmTagKey(0x6301, 0x1010), "p@x"},
          {DcmTagKey(0x6301, 0x1013), "s@x"}, {DcmTagKey(0x6301, 0x1025), "9"}},
         {DcmTagKey(0x6301, 0x0011)}, 0},
        {"part B alone also uses slot 0x10", {{"ge_sonographer_phone", "1"}},
         {{DcmTagKey(0x6301, 0x0010), "KRETZ_PRIVATE"}, {DcmTagKey(0x6301, 0x1023), "1"}}, {}, 0},
        {"private members that are all empty write no private element",
         {{"ge_patient_email", ""}, {"ge_sonographer_email", ""}}, {}, {DcmTagKey(0x6301, 0x0010)}, 0},
        {"a value that is no object gives the character set only", json("text"), {}, {DCM_PatientName}, 0},
        {"an array neither", json::array({json{{"patient_name", "X"}}}), {}, {DCM_PatientName}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DcmDataset ds;
        // A result that tests false means no error. That holds for text and array input too: an
        // item that is no object is not a failure, it just yields a dataset with the character set
        // alone.
        EXPECT_FALSE(populateDataset(ds, c.item));
        EXPECT_EQ(textOf(ds, DCM_SpecificCharacterSet), "ISO_IR 192");
        for (const auto& [tag, value] : c.present) EXPECT_EQ(textOf(ds, tag), value) << tag.toString();
        for (const DcmTagKey& tag : c.absent) EXPECT_EQ(textOf(ds, tag), "<absent>") << tag.toString();
        DcmSequenceOfItems* steps = nullptr;
        const bool hasSteps = ds.findAndGetSequence(DCM_ScheduledProcedureStepSequence, steps).good() && steps;
        EXPECT_EQ(hasSteps ? static_cast<int>(steps->card()) : 0, c.stepItems);
        // The name is wrapped in a `std::string` because comparing two `const char*` would compare
        // addresses. `hasSteps` guards the access, since a failed expectation above does not stop
        // the loop.
        if (c.name == std::string("strings at the top and in the step item") && hasSteps) {
            EXPECT_EQ(textOf(*steps->getItem(0), DCM_Modality), "US");
        }
        // Nothing outside the tables, and no private tag outside slot 0x10.
        for (unsigned long i = 0; i < ds.card(); ++i) {
            const DcmTagKey tag = ds.getElement(i)->getTag();
            if (tag.getGroup() == 0x6301) {
                // Element 0x0010 names the creator of the private block and reserves 0x1000 to
                // 0x10FF for it. Shifting by 8 leaves the block number: 0x1025 gives 0x10 and
                // passes, whereas 0x1110 would give 0x11 and fail.
                EXPECT_TRUE(tag.getElement() == 0x0010 || (tag.getElement() >> 8) == 0x10);
            }
        }
    }
}

TEST(WorklistDataset, TheStepItemHoldsAllSixInOrder) {
    DcmDataset ds;
    const json item = {{"modality", "US"},
                       {"scheduled_procedure_comments", "c"},
                       {"scheduled_performing_physician_name", "DR^WHO"},
                       {"scheduled_procedure_start_date", "20240101"},
                       {"scheduled_procedure_start_time", "0930"},
                       {"scheduled_station_ae_title", "US01"}};
    ASSERT_FALSE(populateDataset(ds, item));
    DcmItem* step = nullptr;
    // `ASSERT` rather than `EXPECT`, because `step` stays null when the item is missing and is
    // dereferenced below.
    ASSERT_TRUE(ds.findAndGetSequenceItem(DCM_ScheduledProcedureStepSequence, step, 0).good());
    EXPECT_EQ(textOf(*step, DCM_Modality), "US");
    EXPECT_EQ(textOf(*step, DCM_CommentsOnTheScheduledProcedureStep), "c");
    EXPECT_EQ(textOf(*step, DCM_ScheduledPerformingPhysicianName), "DR^WHO");
    EXPECT_EQ(textOf(*step, DCM_ScheduledProcedureStepStartDate), "20240101");
    EXPECT_EQ(textOf(*step, DCM_ScheduledProcedureStepStartTime), "0930");
    EXPECT_EQ(textOf(*step, DCM_ScheduledStationAETitle), "US01");
    // Six elements and no more: the character set, for one, belongs to the top level and is not
    // repeated in the step item.
    EXPECT_EQ(step->card(), 6u);
}

/// Runs the callback as the find provider does: call after call while the status
/// is Pending. Returns each status with its identifier (null when none).
struct Exchange {
    std::vector<std::pair<unsigned, std::shared_ptr<DcmDataset>>> responses;
    quarn::Error error;
    // Counts the calls of the search function, to show that one exchange asks at most once however
    // many responses it gives.
    int searches = 0;
};

// `cancelAt` is the 1-based number of the call that reports a cancel; the default 0 matches no
// call. `reply` is copied out on each search, so a second search would get the same answer and be
// noticed only through `searches`.
Exchange runExchange(quarn::ErrorOr<std::vector<json>> reply, int cancelAt = 0) {
    Exchange out;
    const quarn::conn::AETitles titles("MOD", "GW");
    const WorklistSearch search = [&](quarn::string::StrView query) {
        ++out.searches;
        EXPECT_THAT(std::string(query), ::testing::StartsWith("calling_aetitle=MOD&called_aetitle=GW"));
        return reply;
    };
    WorklistFindContext context(titles, search);
    DcmDataset identifier;
    EXPECT_TRUE(identifier.putAndInsertString(DCM_PatientName, "DOE").good());
    T_DIMSE_C_FindRQ request{};
    // The bound ends the test if the callback stays Pending forever. The same `context` goes into
    // each call, as it carries the progress from one response to the next.
    for (int n = 1; n < 1000; ++n) {
        T_DIMSE_C_FindRSP response{};
        DcmDataset* id = nullptr;
        // A non-null marker that is not dereferenced: finding null afterwards proves that the
        // callback itself cleared the pointer instead of leaving it as it was.
        DcmDataset* detail = reinterpret_cast<DcmDataset*>(0x1);
        findSCPWorklistCallback(&context, n == cancelAt, &request, &identifier, n, &response, &id, &detail);
        EXPECT_EQ(detail, nullptr);
        // The caller owns the identifier it is handed, so the `shared_ptr` takes it over and frees
        // it. The final response is recorded before the loop breaks, which is why it is part of
        // `responses`.
        out.responses.emplace_back(response.DimseStatus, std::shared_ptr<DcmDataset>(id));
        if (response.DimseStatus != STATUS_FIND_Pending_MatchesAreContinuing) break;
    }
    // Read after the last call: a response carries just a status, so the reason for a failure is
    // found in the context.
    out.error = context.error;
    return out;
}

std::vector<unsigned> statusesOf(const Exchange& e) {
    std::vector<unsigned> statuses;
    for (const auto& [status, id] : e.responses) statuses.push_back(status);
    return statuses;
}

TEST(WorklistCallback, ResponsesFromFirstCallToLast) {
    {
        SCOPED_TRACE("three items: three Pending, each with its own identifier, then Success without one");
        const auto e = runExchange(std::vector<json>{{{"patient_id", "1"}}, {{"patient_id", "2"}}, json("x")});
        EXPECT_THAT(statusesOf(e), ElementsAre(0xFF00, 0xFF00, 0xFF00, 0x0000));
        // Four calls but one search: the matches are fetched once and then handed out one per
        // call.
        EXPECT_EQ(e.searches, 1);
        ASSERT_EQ(e.responses.size(), 4u);
        EXPECT_EQ(textOf(*e.responses[0].second, DCM_PatientID), "1");
        EXPECT_EQ(textOf(*e.responses[1].second, DCM_PatientID), "2");
        EXPECT_EQ(textOf(*e.responses[2].second, DCM_SpecificCharacterSet), "ISO_IR 192");
        // The third item is text, not an object. It still counts as a match and gets its Pending
        // response, with the character set as its only element.
        EXPECT_EQ(e.responses[2].second->card(), 1u);
        EXPECT_EQ(e.responses[3].second, nullptr);
        EXPECT_FALSE(e.error);
    }
    {
        SCOPED_TRACE("no item: one Success");
        const auto e = runExchange(std::vector<json>{});
        EXPECT_THAT(statusesOf(e), ElementsAre(0x0000));
        EXPECT_EQ(e.responses[0].second, nullptr);
    }
    {
        SCOPED_TRACE("a failed search: one 0xC000 without identifier, the error kept");
        const auto e = runExchange(quarn::makeError(quarn::error::Code::ConnProtocol, quarn::string::Str("no reply")));
        EXPECT_THAT(statusesOf(e), ElementsAre(0xC000));
        EXPECT_EQ(e.responses[0].second, nullptr);
        // The peer learns only the status 0xC000; the original error code must survive in the
        // context for whoever ran the find.
        EXPECT_TRUE(e.error.is(quarn::error::Code::ConnProtocol));
    }
    {
        SCOPED_TRACE("a cancel before the first call: 0xFE00 and no search");
        // One item is on offer, so without the cancel the first response would be Pending. The
        // cancel has to be looked at before the search starts, or `searches` would be 1.
        const auto e = runExchange(std::vector<json>{json::object()}, 1);
        EXPECT_THAT(statusesOf(e), ElementsAre(0xFE00));
        EXPECT_EQ(e.searches, 0);
    }
    {
        SCOPED_TRACE("a cancel after the second response");
        // Of three items two are delivered before the third call brings the cancel. The third is
        // still waiting then, so 0xFE00 shows that a cancel takes precedence over a remaining
        // match.
        const auto e = runExchange(std::vector<json>{json::object(), json::object(), json::object()}, 3);
        EXPECT_THAT(statusesOf(e), ElementsAre(0xFF00, 0xFF00, 0xFE00));
        EXPECT_EQ(e.responses[2].second, nullptr);
    }
}

} // namespace
