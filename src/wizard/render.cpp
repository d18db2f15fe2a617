/*
 * Builds the configuration text the wizard writes by appending sections to one string in a fixed
 * order. render writes the header and the top-level keys, then each section helper appends to the
 * same out. Names from the cluster or the host go through PlainOrQuoted and free-text answers
 * through DoubleQuoted, so no answer can break the YAML structure. A section the user did not want
 * is either left out (services, report) or kept only as comment lines (pools, mail).
 */
#include "wizard/render.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "base/quote.h"
#include "wizard/prompt.h"

namespace korvane::wizard {
namespace {

// Every line written here is a YAML comment, so it sets nothing and shows only where a pool
// profile goes. The example uses the first name of the list the caller sorted.
void renderPools(std::string& out, const std::vector<std::string>& storages) {
  if (storages.empty()) return;
  out += "# Auf diesem Cluster tragen diese Speicher Gastplatten:\n";
  for (const auto& name : storages) out += fmt::format("#   {}\n", PlainOrQuoted(name));
  out += "# Wer einen davon abweichend drosseln will, trägt ihn hier ein:\n";
  out += "#\n# pools:\n";
  out += fmt::format("#   {}:\n#     mbps_rd: 500\n#     mbps_wr: 400\n\n", PlainOrQuoted(storages.front()));
}

void renderRules(std::string& out, const Answers& a) {
  out += "rules:\n";
  // Walks kRuleOrder rather than the map, whose order is alphabetical, so the file follows the
  // question order; a rule missing from modes was never asked and is left out.
  for (const std::string_view name : kRuleOrder) {
    const auto it = a.modes.find(std::string(name));
    if (it == a.modes.end()) continue;
    const std::string& mode = it->second;
    // Only startup and net_rate that are not off carry settings; any other rule, and these two
    // when off, falls to the one-line "name: mode" form. For example, net_rate enforce with rate
    // 125 becomes a block with mode: enforce and rate: 125.
    if (name == "startup" && mode != "off") {
      out += fmt::format("  startup:\n    mode: {}\n", mode);
      out += fmt::format("    vm:\n      up: {}\n", base::ShortDuration(a.vmUp));
      out += fmt::format("    lxc:\n      up: {}\n", base::ShortDuration(a.lxcUp));
    } else if (name == "net_rate" && mode != "off") {
      out += "  # Die Einheit ist MB/s — eine Gigabit-Leitung sind 125.\n";
      // trimFloat writes 125.0 as "125", not "125.000000".
      out += fmt::format("  net_rate:\n    mode: {}\n    rate: {}\n", mode, trimFloat(a.rate));
    } else {
      out += fmt::format("  {}: {}\n", name, mode);
    }
  }
  out += "\n";
}

void renderServices(std::string& out, const Answers& a) {
  // With the monitor unwanted the services key is absent altogether.
  if (!a.services) return;
  out += "# Holt abgestürzte systemd-Dienste des Nodes wieder hoch. Proxmox\n";
  out += "# liefert seine Units ohne \"Restart=\" aus.\n";
  out += "services:\n  mode: enforce\n  units:\n    - pvestatd.service\n";
  // Only restart_limit comes from the answers; the single unit and stable_after are fixed.
  out += fmt::format("  restart_limit: {}\n  stable_after: 24h\n\n", a.restartLimit);
}

void renderMail(std::string& out, const Answers& a) {
  // Both values are free text, so both are double-quoted. The early return keeps the commented
  // example below out of a file that has a real mail section.
  if (!a.mailServer.empty()) {
    out += "# Gilt für den ganzen Dienst. Verlangt der Server eine Anmeldung:\n";
    out += "# username und password_file, das Passwort selbst in einer Datei mit\n";
    out += "# Modus 0600 (password_file: /etc/korvane/smtp-password), nie hier.\n";
    out += fmt::format("mail:\n  to: {}\n  server: {}\n\n", DoubleQuoted(a.mailTo), DoubleQuoted(a.mailServer));
    return;
  }
  // Without a server no mail key is written, only a commented template.
  out += "# Kein Mailserver eingerichtet — Meldungen bleiben im Protokoll.\n";
  out += "# Zum Nachrüsten:\n#\n# mail:\n";
  out += "#   to: admin@example.org\n";
  out += "#   server: mail.example.org:25\n\n";
}

void renderAdvice(std::string& out, const Answers& a) {
  out += "# Prüfungen, die hinweisen und nichts ändern.\n";
  out += "advice:\n  backup_coverage:\n    mode: report\n";
  // The list holds the sorted answer joined as "101, 103"; with no answer an explicit empty list
  // is written, so the key stays visible.
  if (!a.ignore.empty()) {
    out += "    # Diese Gäste brauchen bewusst keine Sicherung.\n";
    out += fmt::format("    ignore: [{}]\n", joinVMIDs(a.ignore));
  } else {
    out += "    # Gäste, die bewusst keine Sicherung brauchen:\n    ignore: []\n";
  }
  out += "  bandwidth_limits: report\n  replication_rate: report\n\n";
}

void renderReport(std::string& out, std::string_view node, const Answers& a) {
  // The node is render's node argument, the node the file is written for, not Answers::node.
  if (!a.report) return;
  out += "# Meldet in festem Abstand, was die Prüfungen gefunden haben.\n";
  out += "# \"node\" ist Pflicht: Sonst verschickt jede Instanz denselben Bericht.\n";
  out += fmt::format("report:\n  mode: enforce\n  node: {}\n  every: {}\n", PlainOrQuoted(node),
                     base::ShortDuration(a.reportEvery));
}

}  // namespace

std::string render(std::string_view date, std::string_view node, const std::vector<std::string>& storages,
                   const Answers& a) {
  // The date and the node appear only in this comment line.
  std::string out = fmt::format("# korvane — vom Wizard erzeugt am {} auf {}\n", date, PlainOrQuoted(node));
  out += "#\n";
  out += "# Jeder Schlüssel ist in config.example.yaml ausführlich erklärt.\n";
  out += "# Diese Datei darf von Hand nachgebessert werden.\n\n";
  out += "mode: local\n";
  out += "poll_interval: 30s\n";
  out += "dry_run: false\n";
  out += "state_file: /var/lib/korvane/state.json\n";
  // Answers::node is empty unless the host's name was no node of the cluster, so the node key is
  // usually absent.
  if (!a.node.empty()) {
    out += "# Der Rechnername ist kein Node des Clusters; dieser Node ist gemeint:\n";
    out += fmt::format("node: {}\n", PlainOrQuoted(a.node));
  }
  out += "\n";
  out += "# Greift für jeden Speicher, der unten kein eigenes Profil hat.\n";
  out += "defaults:\n";
  out += fmt::format("  mbps_rd: {}\n  mbps_wr: {}\n", a.mbpsRd, a.mbpsWr);
  out += "\n";
  renderPools(out, storages);
  renderRules(out, a);
  renderServices(out, a);
  renderMail(out, a);
  renderAdvice(out, a);
  // The report comes last, so it is the only section with no blank line after it.
  renderReport(out, node, a);
  return out;
}

std::string trimFloat(double number) {
  // Fixed notation with the fewest digits that read back exactly; a double
  // needs at most a few hundred characters that way.
  char text[400];
  // Fixed format with no precision gives the shortest digits that read back exactly, for example
  // 12.5 gives "12.5" and 0.1 gives "0.1".
  const auto [end, ec] = std::to_chars(text, text + sizeof text, number, std::chars_format::fixed);
  // If the buffer is too small, fmt's default form is used instead, and that form may carry an
  // exponent.
  if (ec != std::errc()) return fmt::format("{}", number);
  return std::string(text, end);
}

std::string DoubleQuoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    // DecodeRune yields the rune and the number of bytes it took, so each step consumes one whole
    // character.
    const auto [rune, size] = base::DecodeRune(text);
    // A real U+FFFD takes three bytes in UTF-8, so a one-byte U+FFFD marks a byte that is no
    // UTF-8.
    const bool invalid = rune == U'\uFFFD' && size == 1;
    switch (rune) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      default:
        // C0 controls, DEL and C1 become two-digit hex escapes: byte 0x07 gives "\x07" and U+0085
        // gives "\x85".
        if (rune < 0x20 || (rune >= 0x7F && rune <= 0x9F)) {
          out += fmt::format("\\x{:02X}", static_cast<uint32_t>(rune));
        } else if (rune == U'\u2028' || rune == U'\u2029' || rune == U'\uFEFF' || invalid) {
          out += fmt::format("\\u{:04X}", static_cast<uint32_t>(rune));
        } else {
          // Any other character is copied as its original bytes.
          out.append(text.substr(0, size));
        }
    }
    text.remove_prefix(size);
  }
  out += '"';
  return out;
}

std::string PlainOrQuoted(std::string_view name) {
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  auto plain = [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; };
  std::string word(name);
  // The lowercased copy is used only for the null test, so "NULL" and "Null" are quoted too.
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // For example "local-lvm" stays bare, "my storage" is quoted, and an empty name becomes the two
  // characters "".
  const bool bare = !name.empty() && alnum(name.front()) && std::all_of(name.begin(), name.end(), plain) && word != "null";
  return bare ? std::string(name) : DoubleQuoted(name);
}

std::string orNoneFound(std::string_view text) { return text.empty() ? "(keine gefunden)" : std::string(text); }

}  // namespace korvane::wizard
