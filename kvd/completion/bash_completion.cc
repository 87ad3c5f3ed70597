/*
 * Turns tables of command options into one bash completion script, returned as a string. The
 * script starts with a fixed block of shell functions that do the completing; for each command
 * follows a small spec function that answers their questions about it, and last comes the
 * completion of kvd itself, which hands on to the same specs. Names and choices go into the shell
 * text without quoting, so each is checked first, and the first one refused makes the whole result
 * an error instead of a partial script.
 */
#include "kvd/completion/bash_completion.h"

#include <string_view>

#include "kvd/base/error.h"
#include "kvd/base/str_cat.h"

namespace kvd::completion {
namespace {

// What the commands have in common: reading the words typed, and offering files, queues and
// processes. Written once, the tables below only say which applies where.
// A queue's names come from the directory's file names alone, never a file opened.
constexpr std::string_view runtime = R"bash(
# The word being completed as the shell will read it, quotes and backslashes taken off,
# for matching against names on disk.
_kvd_dequote() {
  local w=$1 out= i
  case $w in
    \'*) out=${w#\'} out=${out%\'} ;;
    \"*) out=${w#\"} out=${out%\"} ;;
    *)
      for ((i = 0; i < ${#w}; i++)); do
        [[ ${w:i:1} == \\ ]] && ((i++))
        out+=${w:i:1}
      done
      ;;
  esac
  [[ $out == '~/'* ]] && out=$HOME/${out#'~/'}
  REPLY=$out
}

# _kvd_glob PREFIX SUFFIX: appends to COMPREPLY the names that begin with PREFIX, taken
# literally, and match the glob SUFFIX, whatever the user's glob settings.
_kvd_glob() {
  local restore=
  shopt -q nullglob || restore+='shopt -u nullglob;'
  shopt -q failglob && restore+='shopt -s failglob;'
  shopt -q nocaseglob && restore+='shopt -s nocaseglob;'
  [[ $- == *f* ]] && restore+='set -f;'
  shopt -s nullglob
  shopt -u failglob nocaseglob
  set +f
  local LC_COLLATE=C
  case $2 in
    '*') COMPREPLY+=("$1"*) ;;
    '*.log') COMPREPLY+=("$1"*.log) ;;
    '*.pos') COMPREPLY+=("$1"*.pos) ;;
  esac
  eval "$restore"
}

# _kvd_entries CUR SUFFIX [queues]: appends to COMPREPLY the files that begin with CUR and
# match SUFFIX (none when empty), the directories, and with "queues" the queue each queue
# file of five fields belongs to, DIR/source.dest.method, each once.
#
# A directory of many files costs bash a microsecond or more a name for each step in its
# own loops or expansions, and a stat a name to tell a directory by its glob; so the
# directories and the queues come from find, which knows a directory from the listing
# alone, and sed and sort, which run while bash globs the files. What they hand back is
# short: a line a directory and a queue.
_kvd_entries() {
  local cur=$1 dir= base=$1 start fd pattern
  local -a hidden more queues=()
  if [[ $cur == */* ]]; then
    dir=${cur%/*}/
    base=${cur##*/}
  fi
  start=${dir:-.}
  [[ $start == -* ]] && start=./$start
  pattern=${base//\\/\\\\}
  pattern=${pattern//\*/\\*}
  pattern=${pattern//\?/\\?}
  pattern=${pattern//\[/\\[}
  [[ $base == .* ]] || hidden=(! -name '.*')
  [[ $3 == queues ]] && queues=(-o -name '*.log' -printf 'Q%P\0')
  exec {fd}< <(find "$start" -mindepth 1 -maxdepth 1 -name "$pattern*" "${hidden[@]}" \
    \( -type d -printf '%P\0' -o -type l -xtype d -printf '%P\0' "${queues[@]}" \) 2>/dev/null |
    LC_ALL=C sed -z -e '/^Q/{s/^Q\(\.\{0,1\}[^.]*\.[^.]*\.[^.]*\)\.[^.]*\.log$/\1/;t' -e 'd}' | LC_ALL=C sort -zu)
  [[ -n $2 ]] && _kvd_glob "$cur" "$2"
  mapfile -d '' -t -u "$fd" more
  exec {fd}<&-
  # A queue's name is shorter than its files': "q.b.p." typed finds q.b.p.1.log, whose
  # queue q.b.p does not begin with what was typed and would cut the word back.
  local m
  for m in "${more[@]}"; do
    [[ $m == "$base"* ]] && COMPREPLY+=("$dir$m")
  done
  compopt -o filenames 2>/dev/null
  return 0
}

# _kvd_values KIND CUR: what a value or an operand of that kind may be.
_kvd_values() {
  local cur
  _kvd_dequote "$2"
  cur=$REPLY
  case $1 in
    queuefile) _kvd_entries "$cur" '*.log' ;;
    positionfile) _kvd_entries "$cur" '*.pos' ;;
    directory) _kvd_entries "$cur" ;;
    outputfile) _kvd_entries "$cur" '*' ;;
    queue) _kvd_entries "$cur" '*.log' queues ;;
    process)
      local p
      for p in /proc/[0-9]*; do
        p=${p#/proc/}
        [[ $p == "$cur"* ]] && COMPREPLY+=("$p")
      done
      ;;
    choice\ *) COMPREPLY+=($(compgen -W "${1#choice }" -- "$cur")) ;;
  esac
}

# _kvd_complete SPEC FIRST: completes COMP_WORDS[COMP_CWORD] as a word of the command whose
# table the function SPEC holds, its arguments starting at COMP_WORDS[FIRST].
_kvd_complete() {
  local spec=$1 i=$2 cword=$COMP_CWORD word value= ended=
  local cur=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  # The shell splits -name=value at the "=": the value is the word after it.
  if [[ $cur == = ]]; then cur=; fi
  while ((i < cword)); do
    word=${COMP_WORDS[i]}
    if [[ -z $ended && $word == -- ]] && $spec :gnu; then
      ended=1
    elif [[ -z $ended && $word == -?* ]]; then
      word=${word#-}
      REPLY=
      $spec "${word#-}"
      if [[ ${COMP_WORDS[i + 1]} == = && -n $REPLY ]]; then
        if ((i + 2 >= cword)); then value=${REPLY#*:} && break; fi
        ((i += 2))
      elif [[ $REPLY == required:* ]]; then
        if ((i + 1 == cword)); then value=${REPLY#*:} && break; fi
        ((i++))
      elif [[ $REPLY == optional:* ]] && ((i + 1 == cword)); then
        # Alone, it leaves the word after it to the operands; that word may be its value too.
        _kvd_values "${REPLY#*:}" "$cur"
      fi
    fi
    ((i++))
  done
  if [[ -n $value ]]; then
    _kvd_values "$value" "$cur"
    return 0
  fi
  if [[ -z $ended && $cur == -* ]]; then
    $spec :options
    COMPREPLY+=($(compgen -W "$REPLY" -- "$cur"))
    return 0
  fi
  $spec :operands
  [[ -n $REPLY ]] && _kvd_values "$REPLY" "$cur"
  return 0
}
)bash";

// The check that stands in for shell quoting: text that passes has only ASCII letters, digits,
// underscores and hyphens, so it can't end a single-quoted string, act as a glob in a case pattern
// or split into two words. Empty text fails too, since it would leave a case branch without a
// pattern. Allowing another character here means looking at each place in spec and BashCompletion
// where the text is pasted.
bool plain(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The words returned are the case labels of _kvd_values in the shell block, so both must change
// together. Kinds with nothing to offer share "none", which matches no label there. It must not be
// empty: _kvd_complete takes an empty value kind to mean that no value is being completed, and
// would go on to offer operands in its place.
std::string_view kindWord(cli::ValueKind kind) {
  switch (kind) {
    case cli::ValueKind::QueueFile:
      return "queuefile";
    case cli::ValueKind::PositionFile:
      return "positionfile";
    case cli::ValueKind::Queue:
      return "queue";
    case cli::ValueKind::Directory:
      return "directory";
    case cli::ValueKind::OutputFile:
      return "outputfile";
    case cli::ValueKind::Process:
      return "process";
    case cli::ValueKind::Choice:
      return "choice";
    case cli::ValueKind::None:
    case cli::ValueKind::Text:
    case cli::ValueKind::Number:
    case cli::ValueKind::Size:
    case cli::ValueKind::Duration:
      break;
  }
  return "none";
}

// "kvd-tail" as a shell function's name.
std::string functionName(std::string_view command) {
  std::string name(command);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

// Writes the shell text for one command: its spec function, a completion function and the line
// that registers it. For kvd-tail these are _kvd_spec_kvd_tail and _kvd_tail_complete. The spec
// function is asked either one of the fixed questions :gnu, :options and :operands or an option's
// name without hyphens; no option can clash with a question, as plain refuses the colon.
Result<std::string> spec(const CompletedCommand& command) {
  const cli::OptionTable& table = command.table;
  if (!plain(table.command))
    return Error::New(ErrorCategory::Usage, StrCat("a command's name is not plain: ", table.command));
  // Two texts grow side by side: options is the word list offered after a hyphen, cases the
  // branches that tell which options take a value.
  std::string options;
  std::string cases;
  for (const cli::OptionEntry& entry : table.options) {
    if (!plain(entry.name))
      return Error::New(ErrorCategory::Usage, StrCat(table.command, ": an option's name is not plain: ", entry.name));
    options += StrCat("-", entry.name, " ");
    // An option without a value needs no branch: _kvd_complete empties REPLY before it asks, and
    // an empty answer means that the next word is not this option's value.
    if (entry.arity == cli::OptionEntry::Arity::None) continue;
    std::string kind(kindWord(entry.kind));
    if (entry.kind == cli::ValueKind::Choice) {
      for (const std::string& choice : entry.choices) {
        if (!plain(choice))
          return Error::New(ErrorCategory::Usage,
                            StrCat(table.command, ": a value of -", entry.name, " is not plain: ", choice));
        // The choices follow the kind in the same string, parted by blanks. _kvd_values strips the
        // leading "choice " and gives the rest to compgen as a word list, so a choice containing a
        // blank would be offered as two.
        kind += StrCat(" ", choice);
      }
    }
    const std::string_view arity = entry.arity == cli::OptionEntry::Arity::Required ? "required" : "optional";
    // A required option named mode with the choices a and b gives the branch: mode)
    // REPLY='required:choice a b' ;;. The shell code looks at the part before the first colon to
    // decide whether the next word is consumed, and passes on what comes after it as the kind.
    cases += StrCat("    ", entry.name, ") REPLY='", arity, ":", kind, "' ;;\n");
  }
  // The list so far ends in a blank, so these words stay apart from the last option.
  options += command.gnu ? "--help --version" : "--help";
  // The :gnu branch answers by exit status, running true or false, while the others answer through
  // REPLY; only on true does a bare -- end the options. Operands of kind "none" become an empty
  // REPLY, which skips the lookup. The 1 passed to _kvd_complete is the index of the first
  // argument, the command itself being word 0.
  return StrCat("_kvd_spec_", functionName(table.command), "() {\n  case $1 in\n    :gnu) ",
                command.gnu ? "true" : "false", " ;;\n    :options) REPLY='", options, "' ;;\n    :operands) REPLY='",
                kindWord(table.operands) == "none" ? "" : kindWord(table.operands), "' ;;\n", cases, "  esac\n}\n_",
                functionName(table.command), "_complete() { _kvd_complete _kvd_spec_", functionName(table.command),
                " 1; }\ncomplete -F _", functionName(table.command), "_complete ", table.command, "\n");
}

}  // namespace

// With no commands the script is still complete and offers only help, --help and --version for
// kvd.
Result<std::string> BashCompletion(std::span<const CompletedCommand> commands) {
  std::string script = StrCat(
      "# Bash completion for kvd and its commands, written by the build from their tables of\n"
      "# options. bash-completion loads it from its completions directory; it can also be\n"
      "# sourced by hand.\n",
      runtime, "\n");
  std::string subcommands;
  std::string dispatch;
  for (const CompletedCommand& command : commands) {
    // This comes before the name is used below, so the subcommand cut from it has passed plain as
    // well.
    Result<std::string> text = spec(command);
    if (!text.Ok()) return text.Err();
    script += text.Value();
    const std::string_view name = command.table.command;
    if (!name.starts_with("kvd-")) return Error::New(ErrorCategory::Usage, StrCat("not a kvd command: ", name));
    // Drops the four bytes of "kvd-", which the line above has made sure of: kvd-tail is reached
    // as the subcommand tail.
    const std::string_view sub = name.substr(4);
    subcommands += StrCat(sub, " ");
    // The same spec function serves both spellings. Here the arguments start at word 2, because
    // kvd is word 0 and the subcommand word 1.
    dispatch += StrCat("    ", sub, ") _kvd_complete _kvd_spec_", functionName(name), " 2 ;;\n");
  }
  // Word 1 is completed from the subcommands; later words go to the branch of the subcommand
  // typed, and an unknown one leaves COMPREPLY empty. After help, only word 2 is completed, again
  // from the subcommands.
  script += StrCat(
      "_kvd_complete_kvd() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]}\n"
      "  COMPREPLY=()\n"
      "  if ((COMP_CWORD == 1)); then\n"
      "    COMPREPLY=($(compgen -W '",
      subcommands, "help --help --version' -- \"$cur\"))\n",
      "    return 0\n"
      "  fi\n"
      "  case ${COMP_WORDS[1]} in\n",
      dispatch, "    help) ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W '", subcommands, "' -- \"$cur\")) ;;\n",
      "  esac\n"
      "  return 0\n"
      "}\n"
      "complete -F _kvd_complete_kvd kvd\n");
  return script;
}

}  // namespace kvd::completion
