#pragma once
// The fixture of the command-line action tests: a data folder, a unit folder, a
// stand-in systemctl that records its calls (is-active aside) in a journal and
// keeps the unit's state in a file, and a way to run the program's actions
// in-process with given arguments.

#include "FerrowService/FerrowService.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/conf/secret.h"
#include "quarnLib/file/readAll.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/TempFolder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace edge::test {

/// A service program whose registration only notes itself in the journal.
class RecordingService : public FerrowService {
public:
    RecordingService(int argc, const char* const* argv, std::filesystem::path journal)
        : FerrowService(argc, argv), journal_(std::move(journal)) {}
    void registerAuthToken() override { std::ofstream(journal_, std::ios::app) << "register\n"; }

private:
    std::filesystem::path journal_;
};

class ActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        data_ = dir_ / "data";
        units_ = dir_ / "units";
        std::filesystem::create_directories(units_);
        quarn::conf::globalDoc().loadJson(nullptr);
        std::ofstream(dir_ / "machine-id") << "0123456789abcdef0123456789abcdef\n";
        quarn::conf::secret::setMachineIdFile(dir_ / "machine-id");

        systemctl_ = dir_ / "systemctl";
        std::ofstream(systemctl_) << R"(#!/bin/sh
here=$(dirname "$0")
[ "$1" = is-active ] || echo "$*" >> "$here/journal"
case "$1" in
  is-active) if [ -f "$here/active" ]; then echo active; exit 0; fi; echo inactive; exit 3 ;;
  start) touch "$here/active" ;;
  stop|kill) rm -f "$here/active" ;;
esac
exit 0
)";
        std::filesystem::permissions(systemctl_, std::filesystem::perms::owner_all);
    }
    void TearDown() override {
        quarn::conf::globalDoc().loadJson(nullptr);
        quarn::conf::secret::setMachineIdFile({});
        quarn::conf::secret::setKeyFolder({});
    }

    /// Runs the program's actions with `args` (after the program path); the Error
    /// that leaves them, or a success. `acted` receives processCommandline's result.
    quarn::Error run(std::vector<std::string> args, bool* acted = nullptr, bool elevated = true) {
        args.insert(args.begin(), program_.string());
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        RecordingService service(static_cast<int>(argv.size()), argv.data(), dir_ / "journal");
        service.serviceControl.unitFolder = quarn::file::Path(units_);
        service.serviceControl.systemctl = quarn::file::Path(systemctl_);
        service.serviceControl.checkInterval = std::chrono::milliseconds(10);
        service.serviceControl.isElevated = [elevated] { return elevated; };
        quarn::conf::globalDoc().loadJson(nullptr);
        try {
            const bool result = service.processCommandline();
            if (acted != nullptr) *acted = result;
        } catch (const std::exception& e) {
            return quarn::Error::fromStdException(e, std::nullopt, std::source_location::current());
        }
        return quarn::Error(std::source_location::current());
    }

    std::string dataArg() const { return "--dataDir=" + data_.string(); }

    /// The journal of the stand-in systemctl (and of registration), one call per entry.
    std::vector<std::string> journal() const {
        std::vector<std::string> out;
        std::ifstream in(dir_ / "journal");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    void clearJournal() const { std::filesystem::remove(dir_ / "journal"); }

    std::string configText() const { return quarn::file::readAll(data_ / "config.json").value(); }
    nlohmann::json configJson() const { return nlohmann::json::parse(configText()); }
    std::filesystem::path unitFile() const { return units_ / "Solvane_Ferrow.service"; }

    quarn::test::TempFolder dir_;
    std::filesystem::path data_;
    std::filesystem::path units_;
    std::filesystem::path systemctl_;
    /// The program's path as the actions see it (its unit runs it).
    std::filesystem::path program_ = std::filesystem::read_symlink("/proc/self/exe");
    quarn::test::ScopedCapture capture_;
};

} // namespace edge::test
