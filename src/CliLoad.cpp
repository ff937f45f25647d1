/*
 * Loads an update file and turns the outcome into plain values and JSON lines. cli_load_file fills
 * a CliLoadedFile, whose destructor passes the systems to upd_clear. cli_system_infos copies the
 * figures out of them first, so the copies stay usable after that. A failed load is described by
 * cli_load_failure_json from the UpdLoad and the reason text.
 */
#include "CliLoad.h"

#include <nlohmann/json.hpp>

#include "DestSystem.h"
#include "RunRecord.h"
#include "UpdateRun.h"

using nlohmann::ordered_json;

CliLoadedFile::~CliLoadedFile()
{
    upd_clear(systems);
}

// A truncated file counts as loaded: the result is true and file.warning is set. why may be null
// and is left untouched on success.
bool cli_load_file(const std::string& path, CliLoadedFile& file, std::string* why)
{
    file.load = upd_load_file(file.systems, path.c_str());
    const bool loaded = file.load.result == UpdLoad::Ok;
    file.warning = loaded && file.load.truncated ? upd_truncated_text(path) : std::string();
    if (!loaded && why)
        *why = upd_load_failure_text(path, file.load);
    return loaded;
}

CliSystemInfo cli_system_info(DestSystem& d)
{
    CliSystemInfo s;
    s.name = d.Id(false);
    s.sw = d.SwVersion();
    s.hw = d.HwVersion();
    s.flashStart = d.FlashStart();
    s.flashEnd = d.FlashEnd();
    s.word = d.AdrMod();
    s.bytes = static_cast<uint32_t>(d.Num());
    s.checksum = d.PrfSum();
    s.undelivered = static_cast<uint32_t>(d.NumUndelivered());
    s.blocks = update_run_block_count(d);
    return s;
}

std::vector<CliSystemInfo> cli_system_infos(const std::list<DestSystem*>& systems)
{
    std::vector<CliSystemInfo> list;
    for (DestSystem* d : systems)
        list.push_back(cli_system_info(*d));
    return list;
}

std::string cli_warning_json(const std::string& path, const std::string& warning)
{
    ordered_json j;
    j["event"] = "warning";
    j["file"] = path;
    j["warning"] = warning;
    return json_one_line(j);
}

std::string cli_load_failure_json(const std::string& path, const UpdLoad& f,
                                  const std::string& reason)
{
    ordered_json j;
    j["event"] = "load_failed";
    j["file"] = path;
    j["result"] = "load failed";
    j["code"] = f.result;
    j["reason"] = reason;
    if (f.result == UpdLoad::OpenFailed)
        j["errno"] = f.openErrno;
    // Without a positive line number both keys are left out, as the fault text belongs to a line.
    if (f.result == UpdLoad::Corrupt && f.line > 0) {
        j["line"] = f.line;
        j["fault"] = upd_line_fault_text(f.lineCode);
    }
    if (f.result == UpdLoad::NoSystem && !f.refusedModel.empty()) {
        j["model"] = f.refusedModel;
        if (f.line > 0)
            j["line"] = f.line;
    }
    return json_one_line(j);
}
