/*
 * Reads every Accept-Encoding field into one weight per coding, then picks the coding of the
 * answer. ChooseContentCoding splits each field on commas, ReadElement splits an element on
 * semicolons and reads its q through ParseQValue, and a later element for the same coding
 * overwrites an earlier one. The choice weighs brotli, then gzip, against the best weight so far,
 * and identity wins only when named with a strictly higher weight.
 */
#include "net/accept_encoding.h"

#include <optional>

namespace pelmor::http {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A q-value in thousandths: "1", "1.000", "0", "0.5", "0.125"; nullopt for
// anything else.
std::optional<int> ParseQValue(std::string_view v) {
  // At most five characters, so at most three decimals, and the first must be 0 or 1.
  if (v.empty() || v.size() > 5 || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  int whole = v[0] - '0';
  int thousandths = 0;
  if (v.size() > 1) {
    if (v[1] != '.') return std::nullopt;
    int scale = 100;
    // Digits weigh 100, 10 and 1 in turn: "0.125" gives 100+20+5 = 125.
    for (char c : v.substr(2)) {
      if (c < '0' || c > '9') return std::nullopt;
      thousandths += (c - '0') * scale;
      scale /= 10;
    }
  }
  // "1.5" would read as 1500, above the top weight, so it is refused; "1.000" stays 1000.
  if (whole == 1 && thousandths != 0) return std::nullopt;
  return whole * 1000 + thousandths;
}

// The weights the request gives, in thousandths; nullopt where it is silent.
struct Weights {
  std::optional<int> identity, gzip, brotli, any;
};

void ReadElement(std::string_view element, Weights& w) {
  std::string_view coding = element.substr(0, element.find(';'));
  std::string_view params = coding.size() < element.size() ? element.substr(coding.size() + 1) : std::string_view{};
  coding = TrimBlanks(coding);
  if (coding.empty()) return;
  // No q parameter means full weight.
  int q = 1000;
  while (!params.empty()) {
    std::string_view param = params.substr(0, params.find(';'));
    params = param.size() < params.size() ? params.substr(param.size() + 1) : std::string_view{};
    param = TrimBlanks(param);
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!EqualFold(TrimBlanks(param.substr(0, eq)), "q")) continue;
    auto parsed = ParseQValue(TrimBlanks(param.substr(eq + 1)));
    // A malformed q drops the whole element, so the coding keeps any weight an earlier element
    // gave it.
    if (!parsed) return;
    q = *parsed;
  }
  if (EqualFold(coding, "br")) w.brotli = q;
  else if (EqualFold(coding, "gzip") || EqualFold(coding, "x-gzip")) w.gzip = q;
  else if (EqualFold(coding, "identity")) w.identity = q;
  else if (coding == "*") w.any = q;
}

}  // namespace

ContentCoding ChooseContentCoding(const Headers& request, CodingsOffered offered) {
  Weights w;
  bool asked = false;
  for (const auto& [name, value] : request.All()) {
    if (!EqualFold(name, "Accept-Encoding")) continue;
    asked = true;
    std::string_view rest = value;
    while (!rest.empty()) {
      std::string_view element = rest.substr(0, rest.find(','));
      rest = element.size() < rest.size() ? rest.substr(element.size() + 1) : std::string_view{};
      ReadElement(element, w);
    }
  }
  if (!asked) return ContentCoding::Identity;

  ContentCoding best = ContentCoding::Identity;
  int bestQ = 0;
  auto consider = [&](bool available, std::optional<int> q, ContentCoding c) {
    // A coding the request does not name takes the "*" weight; with no "*" either, 0, which can
    // never beat the starting bestQ.
    int weight = q ? *q : w.any.value_or(0);
    if (available && weight > bestQ) {
      best = c;
      bestQ = weight;
    }
  };
  consider(offered.brotli, w.brotli, ContentCoding::Brotli);
  consider(offered.gzip, w.gzip, ContentCoding::Gzip);
  // Strictly above: "gzip;q=0.5, identity;q=0.5" still gives gzip.
  if (w.identity && *w.identity > bestQ) return ContentCoding::Identity;
  return best;
}

std::string_view ContentCodingName(ContentCoding c) {
  switch (c) {
    case ContentCoding::Brotli: return "br";
    case ContentCoding::Gzip: return "gzip";
    case ContentCoding::Identity: break;
  }
  // Identity has no coding name, so the answer gets no Content-Encoding field.
  return {};
}

}  // namespace pelmor::http
