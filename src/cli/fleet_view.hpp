#pragma once
// The rows of a fleet run: redrawn in place on a terminal, plain lines
// otherwise; with --json one line per unit as it ends; --record appends the
// unit's production record.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/progress.hpp"
#include "common/output_file.hpp"
#include "lib_desktop/fleet.hpp"
#include "lib_desktop/station.hpp"
#include "lib_desktop/unit_record.hpp"

namespace cli {

// A unit without a row yet (one that arrived during a --watch run) gets one
// at its first event; a unit that comes back after its end gets a new row.
class FleetView final : public app_lib::StationSink {
 public:
  FleetView(CliContext& ctx, tv::Clock& clock, const app_lib::MvaInfo& info, const proto::FlashOptions& opt,
            const std::vector<app_lib::FleetUnit>& units, app_lib::json file, tv::OutputFile* record,
            app_lib::Emitter* events, app_lib::RecordContext record_context);

  void on_unit_event(const app_lib::UnitKey& unit, const app_lib::UnitEvent& e) override;
  void on_done(const app_lib::UnitOutcome& o) override;

  // The most severe unit exit code so far.
  int worst() const { return worst_; }
  int succeeded() const { return ok_; }
  int failed() const { return failed_; }

  // The rows as they stand, one line each (for the final table).
  void print_rows();
  // The end of a run of `units` units: its --json document, or the rows and a summary line.
  void summarize(std::size_t units, std::chrono::nanoseconds elapsed);

 private:
  struct Row {
    app_lib::UnitKey key;
    std::unique_ptr<FlashProgress> progress;
    std::string state;
    std::string end;
    bool ended = false;
  };

  Row* find(const app_lib::UnitKey& key);
  void plain(const Row& r, const std::string& what);
  std::string row_line(const Row& r) const;
  void draw(std::chrono::nanoseconds now);
  // Whether the row changed enough to be drawn at once.
  bool apply(Row& row, const app_lib::UnitEvent& e, std::chrono::nanoseconds now);

  CliContext& ctx_;
  tv::Clock& clock_;
  proto::FlashOptions opt_;
  app_lib::json file_;
  tv::OutputFile* record_;
  app_lib::Emitter* events_;
  app_lib::RecordContext record_context_;
  const app_lib::MvaInfo& info_;
  bool tty_;
  std::mutex mu_;
  std::vector<Row> rows_;
  std::size_t drawn_rows_ = 0;
  std::chrono::nanoseconds last_draw_{0};
  int worst_ = kExitOk;
  int ok_ = 0;
  int failed_ = 0;
};

}  // namespace cli
