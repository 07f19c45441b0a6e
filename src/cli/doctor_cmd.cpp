/*
 * Runs the doctor subcommand: it parses --json, collects one report for the given version and
 * prints it, either as text through std::cout or as JSON written straight to the standard output
 * descriptor.
 */
#include "cli/doctor_cmd.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "cli/flags.h"
#include "doctor/doctor.h"
#include "fileutil/replace.h"

namespace tarnwick::cli {

int doctorCommand(const std::vector<std::string>& args, std::string_view version) {
  FlagSet fs("doctor", std::cerr);
  bool json = false;
  fs.Bool(&json, "json", false, "print diagnostics as JSON");
  if (!fs.Parse(args)) return 2;
  const doctor::Report report = doctor::Collect(version);
  if (!json) {
    std::cout << doctor::RenderText(report);
    return 0;
  }
  // The JSON bypasses cout's buffer, so cout is flushed first; otherwise output still buffered
  // could appear after the JSON.
  std::cout.flush();
  if (!fileutil::WriteAll(STDOUT_FILENO, doctor::RenderJSON(report))) {
    std::cerr << fileutil::PathError("write", "/dev/stdout", errno).message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace tarnwick::cli
