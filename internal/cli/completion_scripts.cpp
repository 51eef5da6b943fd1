// The completion scripts. Each asks the program itself for candidates through
// the completion-request commands, so the scripts never need regenerating
// when the command tree changes.
#include <string>

#include "internal/cli/completion.hpp"

namespace quinda::cli {
namespace {

// A shell function name made of the program name's letters and digits.
std::string FunctionName(const std::string& program) {
  // Every byte gives exactly one character, so my-tool becomes my_tool and a two-byte UTF-8 letter
  // becomes two underscores. A leading digit may stay, because the templates put _ or __ in front
  // of the result.
  std::string out;
  for (char c : program) {
    // The ranges are spelled out because isalnum depends on the locale and is undefined for a
    // negative char.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += ok ? c : '_';
  }
  return out;
}

// The program name as one single-quoted POSIX shell (or fish) word.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A POSIX shell has no escape inside single quotes, so the quoted part is closed, an escaped
    // quote is added and a new quoted part is opened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  // An empty string still gives '', which the shell keeps as a word.
  return out + "'";
}

// PowerShell writes a quote inside a single-quoted string by doubling it, so it's becomes 'it''s';
// the form ShellQuote uses would end the string early there. Dollar signs and backticks stay
// literal between single quotes.
std::string PowerShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "''";
    else
      out += c;
  }
  return out + "'";
}

// Turns a template into a finished script by plain text replacement in its own copy of the text.
// The caller passes the quoted name because the rules differ by shell: ShellQuote for bash, zsh
// and fish, PowerShellQuote for PowerShell. A placeholder that a template lacks changes nothing;
// the PowerShell one has no @FN@.
std::string Fill(std::string text, const std::string& program, std::string quoted) {
  auto replace = [&text](const std::string& from, const std::string& to) {
    // The search goes on after the inserted text, so a replacement that holds its own placeholder
    // cannot make the loop run forever.
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
      text.replace(pos, from.size(), to);
    }
  };
  // Comments name the program as it is; code uses the quoted form.
  replace("@FN@", FunctionName(program));
  // @PROG@ does not occur inside @QPROG@, since the Q stands between the @ and the P, so these two
  // replacements cannot disturb each other's placeholders.
  replace("@QPROG@", quoted);
  replace("@PROG@", program);
  return text;
}

// Bash offers each output line as it is, hence the request without descriptions. For --output=js
// bash gives the words --output, = and js; _words joins them, and the candidates then replace only
// js. Likewise, for a:b a candidate a:bc is cut to bc. The last line, such as :6, is a sum of
// bits: 1 offers nothing, 2 adds no space, 4 bars the fallback to file names, 8 reads the lines as
// file extensions, 16 offers directories and 32 keeps the order. These numbers are written out in
// the scripts, so they must change together with the directive constants.
constexpr const char* kBash = R"SCRIPT(# bash completion for @PROG@
# Load it in the current shell with:  source <(@PROG@ completion bash)
# The program itself answers through "@PROG@ __completeNoDesc <words> <current word>".

# Rebuilds the command line's words: bash splits words at "=" and ":"
# (COMP_WORDBREAKS), but the program wants "--output=js" and "a:b" whole.
__@FN@_words() {
    words=()
    cword=0
    local i w n=-1 adjacent rest=$COMP_LINE
    for (( i = 0; i < ${#COMP_WORDS[@]}; i++ )); do
        w=${COMP_WORDS[i]}
        adjacent=1
        while [[ $rest == [[:space:]]* ]]; do
            rest=${rest:1}
            adjacent=0
        done
        rest=${rest:${#w}}
        if (( i > 0 && adjacent && n >= 0 )) && [[ $w == [=:] || ${words[n]} == *[=:] ]]; then
            words[n]+=$w
        else
            n=$((n + 1))
            words[n]=$w
        fi
        if (( i == COMP_CWORD )); then cword=$n; fi
    done
    if (( COMP_CWORD >= ${#COMP_WORDS[@]} )); then
        n=$((n + 1))
        words[n]=""
        cword=$n
    fi
}

__@FN@_complete() {
    local cur words cword
    __@FN@_words
    cur=${words[cword]}
    # A word begun with a quote (a value that holds blanks, such as an API
    # operation "GET /path") is completed inside that quote: readline keeps
    # the quote and replaces only what follows it.
    local quote="" plain="" i
    if [[ $cur == [\'\"]* ]]; then
        quote=${cur:0:1}
        cur=${cur:1}
    elif [[ $cur == *\\* ]]; then
        # Outside a quote a backslash stands for the character after it.
        for (( i = 0; i < ${#cur}; i++ )); do
            if [[ ${cur:i:1} == \\ ]]; then i=$((i + 1)); fi
            plain+=${cur:i:1}
        done
        cur=$plain
    fi
    local -a args=("${words[@]:1:cword-1}")
    local out
    out=$("${words[0]}" __completeNoDesc "${args[@]}" "$cur" 2>/dev/null)

    local -a lines=()
    local directive=0 last
    mapfile -t lines <<<"$out"
    if (( ${#lines[@]} > 0 )); then
        last=${lines[${#lines[@]}-1]}
        if [[ $last =~ ^:[0-9]+$ ]]; then
            directive=${last:1}
            unset 'lines[${#lines[@]}-1]'
        fi
    fi
    COMPREPLY=()
    if (( directive & 1 )); then
        return
    fi

    # bash replaces only the text after the last "=" or ":" of the word.
    local word=$cur
    if [[ $cur == -*=* ]]; then
        word=${cur#*=}
    fi

    local c
    if (( directive & 8 )); then
        compopt -o filenames 2>/dev/null
        local f ext
        while IFS= read -r f; do
            if [[ -d $f ]]; then
                COMPREPLY+=("$f")
                continue
            fi
            for ext in "${lines[@]}"; do
                if [[ -n $ext && $f == *."$ext" ]]; then
                    COMPREPLY+=("$f")
                    break
                fi
            done
        done < <(compgen -f -- "$word")
        return
    fi
    if (( directive & 16 )); then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$word")
        return
    fi

    for c in "${lines[@]}"; do
        if [[ -n $c && $c == "$word"* ]]; then
            COMPREPLY+=("$c")
        fi
    done
    if [[ $word == *:* && $COMP_WORDBREAKS == *:* ]]; then
        local colon=${word%"${word##*:}"} i
        for i in "${!COMPREPLY[@]}"; do
            COMPREPLY[i]=${COMPREPLY[i]#"$colon"}
        done
    fi

    if (( ${#COMPREPLY[@]} == 0 )); then
        if (( (directive & 4) == 0 )); then
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$word")
        fi
        return
    fi
    # Candidates that hold blanks (an API operation "GET /path"), typed outside
    # a quote, are offered in single quotes: readline puts their common
    # beginning on the line with the quote, so the next Tab completes inside
    # it, and a list shows them whole. (Quoted as file names, readline would
    # list only what follows their last "/".)
    local blanks=0 q=\'
    if [[ -z $quote ]]; then
        for c in "${COMPREPLY[@]}"; do
            if [[ $c == *[[:space:]]* ]]; then
                blanks=1
                break
            fi
        done
    fi
    if (( blanks )); then
        for i in "${!COMPREPLY[@]}"; do
            COMPREPLY[i]=$q${COMPREPLY[i]//$q/$q\\$q$q}$q
        done
        if (( ${#COMPREPLY[@]} > 1 )); then
            compopt -o nospace 2>/dev/null
        fi
    elif (( ${#COMPREPLY[@]} == 1 )) && [[ -z $quote ]]; then
        COMPREPLY[0]=$(printf '%q' "${COMPREPLY[0]}")
    fi
    if (( directive & 2 )); then
        compopt -o nospace 2>/dev/null
    fi
    if (( directive & 32 )); then
        compopt -o nosort 2>/dev/null
    fi
}

complete -F __@FN@_complete @QPROG@
)SCRIPT";

// The SCRIPT delimiter matters here, because the text holds a parenthesis followed by a double
// quote, which would end a plain raw string. _describe splits value from description at the first
// unescaped colon, so colons in the value are escaped: a:b with the description Text becomes
// a\:b:Text. For --output=j the program returns bare values, and -P puts --output= back in front.
// The last test tells the two ways of loading apart: autoloaded from $fpath, the file runs as the
// function itself and must answer at once; sourced, it only registers the function.
constexpr const char* kZsh = R"SCRIPT(#compdef @PROG@
# zsh completion for @PROG@
# Load it in the current shell with:  source <(@PROG@ completion zsh)
# or save it as _@PROG@ in a folder of $fpath.
# The program itself answers through "@PROG@ __complete <words> <current word>".

_@FN@() {
    local cur=${(Q)words[CURRENT]} program=${(Q)words[1]} out line value desc prefix=""
    local -i directive=0
    local -a args lines comps opts
    if [[ $program == "~/"* ]]; then
        program=$HOME/${program#"~/"}
    fi
    args=("${(@Q)words[2,CURRENT-1]}")
    out=$("$program" __complete "${args[@]}" "$cur" 2>/dev/null)
    lines=("${(@f)out}")
    if (( ${#lines} )) && [[ ${lines[-1]} == :<-> ]]; then
        directive=${lines[-1]#:}
        lines[-1]=()
    fi
    if (( directive & 1 )); then
        return 1
    fi
    if [[ $cur == -*=* ]]; then
        prefix=${cur%%=*}=
    fi
    if (( directive & 8 )); then
        local -a exts
        for line in "${lines[@]}"; do
            [[ -n $line ]] && exts+=("$line")
        done
        _files -g "*.(${(j:|:)exts})"
        return
    fi
    if (( directive & 16 )); then
        _files -/
        return
    fi

    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        value=${line%%$'\t'*}
        value=${value//:/\\:}
        if [[ $line == *$'\t'* ]]; then
            desc=${line#*$'\t'}
            comps+=("$value:$desc")
        else
            comps+=("$value")
        fi
    done

    if (( ${#comps} )); then
        [[ -n $prefix ]] && opts+=(-P "$prefix")
        (( directive & 2 )) && opts+=(-S '')
        if (( directive & 32 )); then
            _describe -V -t values 'completions' comps "${opts[@]}"
        else
            _describe -t values 'completions' comps "${opts[@]}"
        fi
        return
    fi
    if (( (directive & 4) == 0 )); then
        _files
        return
    fi
    return 1
}

if [[ ${funcstack[1]} == "_@FN@" ]]; then
    _@FN@ "$@"
else
    compdef _@FN@ @QPROG@
fi
)SCRIPT";

// Fish splits a candidate from its description at the tab, so the lines of __complete pass through
// unchanged except for the option prefix: for --output=j the line json is printed as
// --output=json. The first complete command erases earlier rules, so loading the script again does
// not stack them. The second turns off fish's own file completion with -f, which is why the
// function itself must call __fish_complete_path when nothing was shown and bit 4 is clear.
constexpr const char* kFish = R"SCRIPT(# fish completion for @PROG@
# Load it in the current shell with:  @PROG@ completion fish | source
# The program itself answers through "@PROG@ __complete <words> <current word>".

function __@FN@_complete
    set -l tokens (commandline -opc)
    # The word as the command will get it: a word begun with a quote or with
    # an escaped blank (an API operation, 'GET /path') without its quoting.
    set -l current (commandline -ct | string unescape --style=script)
    set -l out ($tokens[1] __complete $tokens[2..-1] "$current" 2>/dev/null)
    set -l directive 0
    if test (count $out) -gt 0; and string match -qr -- '^:[0-9]+$' $out[-1]
        set directive (string sub -s 2 -- $out[-1])
        set -e out[-1]
    end
    if test (math "bitand($directive, 1)") -ne 0
        return
    end
    if test (math "bitand($directive, 8)") -ne 0
        for ext in $out
            test -n "$ext"; and __fish_complete_suffix ".$ext"
        end
        return
    end
    if test (math "bitand($directive, 16)") -ne 0
        __fish_complete_directories "$current"
        return
    end
    # An option's value after "=": offer it with the option in front, as fish
    # matches candidates against the whole token.
    set -l prefix (string match -r -- '^-[^=]*=' "$current")
    set -l shown 0
    for line in $out
        test -n "$line"; or continue
        printf '%s\n' "$prefix$line"
        set shown 1
    end
    if test $shown -eq 0; and test (math "bitand($directive, 4)") -eq 0
        __fish_complete_path "$current"
    end
end

complete -c @QPROG@ -e
complete -c @QPROG@ -f -a '(__@FN@_complete)'
)SCRIPT";

// The @( ) wrappers keep a single output line an array; as a plain string, $out[-1] would be its
// last character. The Count checks guard the ranges, because PowerShell counts downwards: 0..-1
// would pick elements 0 and -1 instead of none. Candidates get the option prefix before the
// StartsWith filter, as $WordToComplete holds the whole word: --output=j is matched against
// --output=json. A value with blanks or special characters is inserted in quotes, and the space
// after a value is part of the inserted text unless bit 2 is set.
constexpr const char* kPowerShell = R"SCRIPT(# powershell completion for @PROG@
# Load it in the current shell with:  @PROG@ completion powershell | Out-String | Invoke-Expression
# The program itself answers through "@PROG@ __completeNoDesc <words> <current word>".

Register-ArgumentCompleter -CommandName @QPROG@ -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $elements = @()
    foreach ($element in $CommandAst.CommandElements) {
        if ($element.Extent.StartOffset -gt $CursorPosition) { break }
        if ($element -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
            $elements += $element.Value
        } else {
            $elements += $element.Extent.Text
        }
    }
    $program = $elements[0]
    $arguments = @()
    if ($elements.Count -gt 1) { $arguments = @($elements[1..($elements.Count - 1)]) }
    if ($WordToComplete -ne '' -and $arguments.Count -gt 0) {
        $arguments[-1] = $WordToComplete
    } else {
        # Before 7.3 (and in Legacy mode) an empty argument would be dropped.
        if ($PSVersionTable.PSVersion -ge [version]'7.3.0' -and $PSNativeCommandArgumentPassing -ne 'Legacy') {
            $arguments += ''
        } else {
            $arguments += '""'
        }
    }

    $out = @(& $program __completeNoDesc @arguments 2>$null)
    $directive = 0
    if ($out.Count -gt 0 -and $out[-1] -match '^:(\d+)$') {
        $directive = [int]$Matches[1]
        if ($out.Count -gt 1) { $out = @($out[0..($out.Count - 2)]) } else { $out = @() }
    }
    if (($directive -band 1) -ne 0) { return }
    # Directories and file extensions: PowerShell's own file completion.
    if (($directive -band 24) -ne 0) { return }

    $prefix = ''
    if ($WordToComplete -match '^(-[^=]*=)') { $prefix = $Matches[1] }
    $values = @($out | Where-Object { $_ -ne '' } | ForEach-Object { "$prefix$_" } |
        Where-Object { $_.StartsWith($WordToComplete, [System.StringComparison]::Ordinal) })
    if ($values.Count -eq 0) {
        # An empty answer makes PowerShell fall back to file names.
        if (($directive -band 4) -ne 0) { return '' }
        return
    }
    foreach ($value in $values) {
        $text = $value
        if ($value -match '[\s''"`$(){}@;,&|<>]') { $text = "'" + ($value -replace "'", "''") + "'" }
        if (($directive -band 2) -eq 0) { $text = "$text " }
        [System.Management.Automation.CompletionResult]::new($text, $value, 'ParameterValue', $value)
    }
}
)SCRIPT";

}  // namespace

// The root's name must be the one users type, since the script registers its completion under it.
// The program that is asked for candidates is instead the first word of the line being completed,
// so a call by path asks that same path.
std::string BashCompletionScript(const Command& root) {
  return Fill(kBash, root.Name(), ShellQuote(root.Name()));
}

// The quoted name goes to compdef when the script is sourced; the #compdef line at its top, which
// zsh reads when the file lies in $fpath, carries the plain one.
std::string ZshCompletionScript(const Command& root) {
  return Fill(kZsh, root.Name(), ShellQuote(root.Name()));
}

// ShellQuote serves fish too, because fish also joins adjacent quoted and escaped pieces into one
// word.
std::string FishCompletionScript(const Command& root) {
  return Fill(kFish, root.Name(), ShellQuote(root.Name()));
}

// The name becomes a PowerShell string literal after -CommandName, so it needs the doubled quotes
// of PowerShellQuote.
std::string PowerShellCompletionScript(const Command& root) {
  return Fill(kPowerShell, root.Name(), PowerShellQuote(root.Name()));
}

}  // namespace quinda::cli
