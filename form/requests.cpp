// SPDX-License-Identifier: MIT
// How the model runs what it is asked: the requests of the command line and of later
// starts, file by file, and each file's job, on a thread of its own where a window shows.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <utility>

#include "engine/failure.h"
#include "engine/joinscripts.h"
#include "engine/naming.h"
#include "engine/openfile.h"
#include "engine/runcheck.h"
#include "engine/stream.h"
#include "form/formmodel.h"
#include "form/messages.h"

namespace quarvel {

namespace {

// What names an output within one request: its folder as the file system knows it (so that
// two spellings of one folder are one) and its name.
std::string OutputIdentity(const std::string& path) {
  struct stat folder {};
  if (::stat(FolderOf(path).c_str(), &folder) != 0) return path;
  return std::to_string(folder.st_dev) + ":" + std::to_string(folder.st_ino) + "/" +
         FileNameOf(path);
}

// The second of two files of one request that would be written under one name is refused,
// as cp refuses it: it would silently replace what the first one made.
void CheckNotMadeYet(const std::set<std::string>* made, const std::string& output,
                     const std::string& file) {
  if (made && made->count(OutputIdentity(output)) > 0) {
    throw Failure(Fill(Tr("Will not overwrite just-created {q0} with {q1}"), {output, file}));
  }
}

// A file that starts no run; the explicit verbs also say which names do, as the window's
// and the bare form's text does not.
std::string NoFirstPart(const Request* asked) {
  if (!asked) return Tr(kNoFirstPartGiven);
  return Fill("{0}: {1}", {Tr(kNoFirstPartGiven),
                           Tr("a first part is named NAME._1, NAME._01, NAME._001 (any number "
                              "of zeros) or NAME.001, or, counted from 0, NAME._00 or "
                              "NAME.000")});
}

void Made(std::set<std::string>* made, const std::string& output) {
  if (made) made->insert(OutputIdentity(output));
}

}  // namespace

void FormModel::RunOperation(Operation operation, const std::string& file, const Request* asked,
                             std::set<std::string>* made, const OperationEnded& then) {
  const auto ended = [then](Outcome outcome) { then(outcome, nullptr); };
  // An explicit operation says what is wrong with its file in the system's words, before
  // the stored default split size or the merge would say it otherwise.
  if (asked && (asked->operation == RequestedOperation::Repair ||
                asked->operation == RequestedOperation::Check)) {
    if (!IsFirstPartName(file)) {
      Tell(NoFirstPart(asked));
      return ended(Outcome::Refused);
    }
    if (asked->operation == RequestedOperation::Check) {
      return CheckRun(file, [then](bool whole, const std::exception_ptr& failure) {
        then(whole ? Outcome::Done : Outcome::Refused, failure);
      });
    }
    return RepairRun(file, requestUmask_,
                     [then](const std::exception_ptr& failure) { then(Outcome::Done, failure); });
  }
  // Where the first part of a run is gone, the merge looks for recovery parts to rebuild it
  // with, and says the same where there are none.
  struct stat entry {};
  const bool goneFirstPart = operation == Operation::Merge && IsFirstPartName(file) &&
                             ::lstat(file.c_str(), &entry) != 0 && errno == ENOENT;
  if (asked && !goneFirstPart && file != kStandardStream) OpenForReading(file);
  if (operation == Operation::None) return ended(Outcome::Done);  // the window's business
  if (operation == Operation::Split) {
    const SplitPlan plan = RequestedSplit(file, asked, StoredChoices(), DefaultSplitSize,
                                          DefaultSplitSizeProblem.Text());
    SplitOptions options = plan.Options();
    options.umask = requestUmask_;
    const std::string stem = plan.PartsStem();
    CheckNotMadeYet(made, stem, file);
    return SplitFile(
        file, plan.partSize, std::move(options),
        [then, made, stem](const std::exception_ptr& failure) {
          if (!failure) Made(made, stem);
          then(Outcome::Done, failure);
        },
        plan.choices.joinScripts);
  }
  if (!IsFirstPartName(file)) {
    Tell(NoFirstPart(asked));
    return ended(Outcome::Refused);
  }
  const MergePlan plan = RequestedMerge(file, asked);
  CheckNotMadeYet(made, plan.output, file);
  struct stat st {};
  if (plan.ask && plan.output != kStandardStream && ::lstat(plan.output.c_str(), &st) == 0 &&
      !Ask(ReplaceQuestion(plan.output))) {
    return ended(Outcome::Done);  // the user's answer: nothing to do
  }
  MergeFiles(file, plan.output, requestUmask_,
             [then, made, output = plan.output](const std::exception_ptr& failure) {
               if (!failure) Made(made, output);
               then(Outcome::Done, failure);
             });
}

void FormModel::Tell(const std::string& text) {
  if (tell_) {
    tell_(text);
    // Said where the start that asked is looking; the window shows it too, without holding
    // up the requests after it.
    if (Visible()) desktop_.ShowNotice(text);
    return;
  }
  desktop_.ShowMessage(text);
}

bool FormModel::TellFailure(const std::string& message) {
  if (tell_) {
    // The start that asked has it, and ends with its status; a box here that waited for OK
    // would hold every later start behind it.
    tell_(WithFinalDot(message));
    if (Visible()) desktop_.ShowNotice(WithFinalDot(message));
    return true;
  }
  return desktop_.ShowError(message);
}

bool FormModel::Ask(const std::string& question) {
  if (tell_ && !Visible()) {
    // Nobody here to answer, and no answer is no "No": the request is refused.
    throw Failure(question + " " + Tr(kNobodyToAsk));
  }
  return desktop_.AskQuestion(question, waiting_);
}

// A request under way: its files, how far it got, and what this model said and did for the
// request before it, to be restored once it has ended.
struct FormModel::RequestRun {
  Request request;
  std::function<void(int)> reply;
  OperationReport* report = nullptr;
  std::function<void(int)> finished;
  Operation operation = Operation::None;
  size_t count = 0;
  size_t next = 0;
  int status = kStatusDone;
  std::set<std::string> made;  // the outputs of this request so far
  bool stepping = false;       // StepRequest is on the stack: a file that ended goes on there
  bool resume = false;
  bool ended = false;
  std::function<void(const std::string&)> tellBefore;
  std::function<bool()> waitingBefore;
  int umaskBefore = -1;
  bool quietBefore = false;
};

void FormModel::RunRequest(const Request& request, std::function<void(int)> reply,
                           OperationReport* report, std::function<void(const std::string&)> tell,
                           std::function<bool()> waiting, std::function<void(int)> finished) {
  auto run = std::make_shared<RequestRun>();
  run->request = request;
  run->reply = std::move(reply);
  run->report = report;
  run->finished = std::move(finished);
  run->operation = request.operation == RequestedOperation::Split   ? Operation::Split
                   : request.operation == RequestedOperation::Merge ? Operation::Merge
                                                                    : RadioGroup.Selected();
  run->count = request.operation == RequestedOperation::Default
                   ? std::min<size_t>(request.files.size(), 1)
                   : request.files.size();
  // The messages of a handed-over request go back to the start that asked for it, its files
  // are made as that start would make them, and a question it asks closes if that start is
  // interrupted meanwhile; later requests wait until it has ended.
  run->tellBefore = std::exchange(tell_, std::move(tell));
  run->waitingBefore = std::exchange(waiting_, std::move(waiting));
  run->umaskBefore = std::exchange(requestUmask_, request.umask);
  run->quietBefore = std::exchange(quietRequest_, request.verbosity < 0);
  ++busy_;
  StepRequest(run);
}

void FormModel::StepRequest(const std::shared_ptr<RequestRun>& run) {
  // A file whose job ended on this thread goes on in the loop below, not one call deeper.
  if (run->stepping) {
    run->resume = true;
    return;
  }
  run->stepping = true;
  do {
    run->resume = false;
    if (run->ended) break;
    if (run->next >= run->count) {
      run->ended = true;
      tell_ = std::move(run->tellBefore);
      waiting_ = std::move(run->waitingBefore);
      requestUmask_ = run->umaskBefore;
      quietRequest_ = run->quietBefore;
      --busy_;
      if (run->finished) run->finished(run->status);
      break;
    }
    const std::string file = run->request.files[run->next++];
    try {
      // A handed-over path is read in this copy's folder: only an absolute one means what
      // it meant to the start that sent it.
      if (run->reply && (file.empty() || file[0] != '/')) {
        throw Failure(
            Fill(Tr("Unable to open file {q0}: a handed-over path must be absolute"), {file}));
      }
      const Request* asked =
          run->request.operation == RequestedOperation::Default ? nullptr : &run->request;
      if (run->report) run->report->Starts(file);
      report_ = run->report;
      RunOperation(run->operation, file, asked, &run->made,
                   [this, run](Outcome outcome, const std::exception_ptr& failure) {
                     if (FileEnded(*run, outcome, failure)) StepRequest(run);
                   });
    } catch (...) {
      if (FileEnded(*run, Outcome::Refused, std::current_exception())) run->resume = true;
    }
  } while (run->resume);
  run->stepping = false;
}

bool FormModel::FileEnded(RequestRun& run, Outcome outcome, const std::exception_ptr& failure) {
  report_ = nullptr;
  if (run.report) run.report->Ends(!failure && outcome == Outcome::Done);
  if (outcome == Outcome::Refused || failure) run.status = kStatusFailed;
  if (Visible()) ProgressBar.SetPosition(0);
  if (!failure) return true;
  try {
    std::rethrow_exception(failure);
  } catch (const Stopped& stopped) {
    // The user asked for it where it ran; the start that handed it over is told.
    if (tell_) tell_(WithFinalDot(stopped.what()));
  } catch (const std::exception& e) {
    // The explicit verbs say why too; the window and the bare form keep their texts.
    const bool explicitVerb = run.request.operation != RequestedOperation::Default;
    if (!TellFailure(explicitVerb ? WithReason(e) : std::string(e.what()))) {
      // Ended at once, as Cancel always does; the requester is told so first.
      if (run.reply) run.reply(kStatusFailed);
      run.ended = true;
      desktop_.EndProcess(kStatusFailed);
      return false;
    }
  }
  return true;
}

void FormModel::Receive(Request request, std::function<void(int)> reply,
                        std::function<bool()> waiting, std::function<void(const std::string&)> tell,
                        std::shared_ptr<OperationReport> report) {
  queue_.push_back({std::move(request), std::move(reply), std::move(waiting), std::move(tell),
                    std::move(report)});
  // In command-line mode the operation runs them before it ends.
  if (Visible()) view_->ScheduleQueuedRequests();
}

void FormModel::RunQueuedRequests() {
  ServeEvents();
  while (!queue_.empty()) {
    RunNextRequest();
    ServeEvents();
  }
}

bool FormModel::RunQueuedRequestsIfIdle() {
  // Not while a request, a job or a save is under way: the request would run in the middle
  // of it. One whose job runs on its own thread holds the rest until it has ended.
  while (busy_ == 0 && !queue_.empty()) RunNextRequest();
  return queue_.empty();
}

void FormModel::RunNextRequest() {
  PendingRequest next = std::move(queue_.front());
  queue_.pop_front();
  // Taken back by the start that asked (interrupted while it waited): not done at all.
  if (next.waiting && !next.waiting()) return;
  if (next.request.operation != RequestedOperation::Default ||
      RadioGroup.Selected() != Operation::None) {
    // The report lives as long as the request's run needs it.
    OperationReport* const report = next.report.get();
    auto reply = next.reply;
    RunRequest(next.request, next.reply, report, next.tell, next.waiting,
               [reply, keep = next.report](int status) { reply(status); });
  } else if (!Visible()) {
    // A bare start with the default operation None wants a window of its own.
    next.reply(kRequestNotTaken);
  } else {
    // Without a default operation a file handed over is what a drop on the Split page is.
    bool done = false;
    Guarded([&] {
      // Taken before the page turns: a file that fails leaves the window as it was.
      if (!next.request.files.empty()) TakeDroppedFileToSplit(next.request.files.front());
      Notebook.SetPageIndex(PagesField::Split);
      NotebookPageChanged();
      done = true;
    });
    view_->Raise();
    next.reply(done ? kStatusDone : kStatusFailed);
  }
}

void FormModel::JobBegins(const std::string& what) {
  ++busy_;
  if (operations_++ > 0) return;
  stopRequested_ = false;
  runningWhat_ = what;
  jobStarted_ = std::chrono::steady_clock::now();
  JobOutcome.Set("");
  // One at a time: Execute becomes Stop for this one, on every page.
  ButtonExecuteStops.Set(true);
  ShowExecuteEnabled();
  if (view_) view_->OperationRuns(true);
}

void FormModel::RunJob(Job job) {
  JobBegins(job.what);
  if (Visible()) {
    // The window goes on answering, and the guard is served from its loop, while the engine
    // works; what the job does reaches the window at each look.
    FormView* const view = view_;
    background_ = std::make_unique<BackgroundJob>(
        job.work, [view] { view->WakeForJob(); }, OnWorkerPause);
    backgroundSpec_ = std::move(job);
    view_->WatchJob();
    return;
  }
  JobResult result;
  std::exception_ptr failure;
  try {
    job.work(*this, result);
  } catch (...) {
    failure = std::current_exception();
  }
  EndJob(job, result, failure);
}

bool FormModel::PollJob() {
  if (!background_) return false;
  const BackgroundJob::Progress progress = background_->Now();
  for (const std::string& file : background_->TakeCreated()) Created(file);
  const bool finished = background_->Finished();
  // Drawn once more when it has finished: the last part's step, then what it came to.
  ProgressBar.SetPosition(progress.position);
  if (progress.inPart) PartProgress(progress.from, progress.to, progress.copied, progress.total);
  if (progress.bytesTotal > 0) BytesDone(progress.bytesDone, progress.bytesTotal);
  if (!finished) return true;
  const std::unique_ptr<BackgroundJob> ended = std::move(background_);
  Job job = std::move(backgroundSpec_);
  Guarded([&] { EndJob(job, ended->Result(), ended->Failure()); });
  return background_ != nullptr;
}

void FormModel::EndJob(Job& job, const JobResult& result, const std::exception_ptr& failure) {
  JobEnd end;
  bool stopped = false;
  if (failure) {
    end.done = false;
    try {
      std::rethrow_exception(failure);
    } catch (const Stopped&) {
      stopped = true;
    } catch (...) {
    }
  } else {
    end = job.outcome ? job.outcome(result) : JobEnd{};
  }
  --busy_;
  if (--operations_ == 0) {
    stopRequested_ = false;
    runningWhat_.clear();
    ButtonExecuteStops.Set(false);
    ShowExecuteEnabled();
    const std::string summary = Fill(end.done ? Tr("{0} done") : Tr("{0} not done"), {job.what});
    const std::string said = !end.done             ? (stopped ? Tr("Stopped") : Tr("Not done"))
                             : end.outcome.empty() ? summary
                                                   : end.outcome;
    if (view_) view_->OperationRuns(false);
    JobOutcome.Set(said);
    if (view_) {
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - jobStarted_;
      view_->OperationEnded(summary, end.folder.empty() ? said : said + "\n" + end.folder,
                            end.done ? end.folder : "", end.done, took.count());
    }
  }
  if (job.then) job.then(result, failure);
}

void FormModel::SplitFile(const std::string& source, int64_t splitSize, SplitOptions options,
                          JobEnded then, bool joinScripts) {
  const std::string folder = FolderOf(options.partsStem.empty() ? source : options.partsStem);
  RunJob({Fill(Tr("Split of {q0}"), {FileNameOf(source)}),
          [source, splitSize, options = std::move(options), joinScripts](JobHost& host,
                                                                         JobResult& result) {
            const std::string stem = options.partsStem.empty() ? source : options.partsStem;
            if (joinScripts) CheckJoinScriptNames(stem);
            SplitOptions told = options;
            told.created = [&host](const std::string& name) { host.Created(name); };
            result.count = source == kStandardStream
                               ? SplitStream(host, STDIN_FILENO, stem, splitSize, std::move(told))
                               : quarvel::SplitFile(host, source, splitSize, std::move(told));
            if (!joinScripts) return;
            for (const std::string& script :
                 WriteJoinScripts(host, stem, result.count, options.numbered, options.umask)) {
              host.Created(script);
            }
          },
          [folder](const JobResult& result) {
            return JobEnd{true,
                          result.count == 1
                              ? Tr("Split into one part")
                              : Fill(Tr("Split into {0} parts"), {FormatInt64(result.count)}),
                          folder};
          },
          [then = std::move(then)](const JobResult&, const std::exception_ptr& failure) {
            then(failure);
          }});
}

void FormModel::MergeFiles(const std::string& firstPart, const std::string& output, int umask,
                           JobEnded then) {
  RunJob(
      {Fill(Tr("Merge into {q0}"), {FileNameOf(output)}),
       [firstPart, output, umask](JobHost& host, JobResult& result) {
         MergeOptions options{
             .created = [&host](const std::string& name) { host.Created(name); },
             .umask = umask,
             .told = [&result](const std::string& text) { result.told.push_back(text); }};
         result.count = output == kStandardStream
                            ? MergeToStream(host, firstPart, STDOUT_FILENO, options)
                            : quarvel::MergeFiles(host, firstPart, output, options);
       },
       [output](const JobResult& result) {
         const int64_t rebuilt = result.count;
         return JobEnd{true,
                       rebuilt == 0 ? Tr("Joined")
                       : rebuilt == 1
                           ? Tr("Joined; one part rebuilt")
                           : Fill(Tr("Joined; {0} parts rebuilt"), {FormatInt64(rebuilt)}),
                       FolderOf(output)};
       },
       // Once the job has ended: a box would hold it up.
       [this, then = std::move(then)](const JobResult& result, const std::exception_ptr& failure) {
         TellNotices(result.told);
         then(failure);
       }});
}

void FormModel::RepairRun(const std::string& firstPart, int umask, JobEnded then) {
  RunJob(
      {Fill(Tr("Repair of {q0}"), {FileNameOf(firstPart)}),
       [firstPart, umask](JobHost& host, JobResult& result) {
         quarvel::RepairRun(
             host, firstPart, [&result](const std::string& text) { result.told.push_back(text); },
             umask, [&host](const std::string& name) { host.Created(name); });
       },
       {},
       [this, then = std::move(then)](const JobResult& result, const std::exception_ptr& failure) {
         TellNotices(result.told);
         then(failure);
       }});
}

void FormModel::CheckRun(const std::string& firstPart,
                         std::function<void(bool, std::exception_ptr)> then) {
  RunJob(
      {Fill(Tr("Check of {q0}"), {FileNameOf(firstPart)}),
       [firstPart](JobHost& host, JobResult& result) {
         result.whole = quarvel::CheckRun(
             host, firstPart, [&result](const std::string& text) { result.told.push_back(text); });
       },
       [](const JobResult& result) {
         return JobEnd{result.whole, {}, {}};
       },
       [this, then = std::move(then)](const JobResult& result, const std::exception_ptr& failure) {
         // A whole run's lines are no failure: -q keeps them to itself.
         if (!failure && result.whole) {
           TellNotices(result.told);
         } else {
           TellAll(result.told);
         }
         then(!failure && result.whole, failure);
       }});
}

void FormModel::TellNotices(const std::vector<std::string>& texts) {
  if (!quietRequest_) TellAll(texts);
}

void FormModel::TellAll(const std::vector<std::string>& texts) {
  if (texts.empty()) return;
  if (!Visible()) {
    for (const std::string& text : texts) Tell(text);  // a line each
    return;
  }
  // One box in the window, a line each in it.
  std::string all;
  for (const std::string& text : texts) all += (all.empty() ? "" : "\r") + text;
  Tell(all);
}

void FormModel::SetProgressPosition(int p) { ProgressBar.SetPosition(p); }

void FormModel::ProcessPendingEvents() {
  // A job asks between any two parts: for 200,000 small parts, as many looks at the guard's
  // socket. A look every few milliseconds answers a later start as soon.
  if (std::chrono::steady_clock::now() - eventsServed_ < kEventsEvery) return;
  ServeEvents();
}

void FormModel::ServeEvents() {
  eventsServed_ = std::chrono::steady_clock::now();
  if (events_) events_->ProcessEvents();
}

void FormModel::BytesDone(int64_t done, int64_t total) {
  if (report_) report_->BytesDone(done, total);
}

void FormModel::PartProgress(int from, int to, int64_t copied, int64_t total) {
  if (Visible()) view_->PartProgress(from, to, copied, total);
}

void FormModel::Created(const std::string& file) {
  if (report_) report_->Created(file);
}

}  // namespace quarvel
