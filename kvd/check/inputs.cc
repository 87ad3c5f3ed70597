#include "kvd/check/inputs.h"

#include <utility>

#include "kvd/base/path.h"
#include "kvd/base/str_cat.h"
#include "kvd/cli/path_resolve.h"
#include "kvd/format/queue.h"
#include "kvd/format/queue_file.h"
#include "kvd/format/queue_order.h"

namespace kvd::check {
namespace {

// A directory of 100,000 files holds as many inputs.
static_assert(sizeof(Input) <= 40);

bool followsGrammar(const std::string& path) { return OpenFQueue(path).Ok(); }

// The queues' files go over to the inputs one queue at a time, so that a directory's names
// are held twice for one queue at most.
void addQueue(Queue queue, Inputs* inputs) {
  const size_t n = queue.Size();
  if (n == 0) return;
  const auto index = static_cast<uint32_t>(inputs->queues.size());
  inputs->queues.push_back({queue.Directory(), queue.Name(), n});
  inputs->files.reserve(inputs->files.size() + n);
  for (size_t i = 0; i < n; ++i) {
    inputs->files.push_back({queue.Path(i), index, true, true, i + 1 < n, queue.Files()[i].hasPosition});
  }
}

void addQueues(const std::string& given, Result<std::vector<Queue>> queues, Inputs* inputs) {
  if (!queues.Ok()) {
    inputs->errors.push_back(queues.Err());
    return;
  }
  const size_t before = inputs->files.size();
  // Each queue is moved out, and its names freed, once its files are inputs.
  for (Queue& q : queues.Value()) addQueue(std::move(q), inputs);
  if (inputs->files.size() == before) inputs->emptyDirectories.push_back(given);
}

}  // namespace

bool LaterFiles::Has(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  const std::string_view name = std::string_view(path).substr(slash + 1);
  auto [at, added] = byDirectory_.try_emplace(dir);
  if (added) {
    Result<std::vector<Queue>> queues = Queue::InDirectory(fs_, dir);
    if (queues.Ok()) {
      for (const Queue& q : queues.Value()) at->second.emplace(q.Name(), q.Files().back().name);
    }
  }
  const auto f = QueueNameFields(name);
  const auto last = at->second.find(StrCat(f[0], ".", f[1], ".", f[2]));
  return last != at->second.end() && QueueFileOrder(name, last->second);
}

Inputs CollectInputs(const std::vector<std::string>& paths, Env& env) {
  Inputs inputs;
  for (const std::string& given : paths) {
    Result<std::string> path = cli::ResolvePath(given, env);
    if (!path.Ok()) {
      inputs.errors.push_back(Error::Wrap(StrCat("failed to resolve path '", given, "'"), path.Err()));
      continue;
    }
    const std::string& absolute = path.Value();
    const Result<FileInfo> info = env.Files().Stat(absolute);
    if (info.Ok() && info.Value().directory) {
      addQueues(absolute, Queue::InDirectory(env.Files(), absolute), &inputs);
    } else if (const std::optional<QueueOperand> operand = ParseQueueOperand(absolute); operand && !info.Ok()) {
      Result<Queue> q = Queue::List(env.Files(), *operand);
      if (!q.Ok()) {
        addQueues(absolute, q.Err(), &inputs);
      } else {
        std::vector<Queue> one;
        one.push_back(std::move(q).Value());
        addQueues(absolute, std::move(one), &inputs);
      }
    } else {
      // A path that cannot be examined is still checked, so that the failure to open it
      // is reported like any other file's.
      inputs.files.push_back({.path = absolute, .nameOK = followsGrammar(absolute)});
    }
  }
  return inputs;
}

}  // namespace kvd::check
