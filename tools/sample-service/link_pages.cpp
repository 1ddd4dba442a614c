/*
 * Renders the service's HTML pages for linking a computer. Each public page builds its body markup
 * and passes it to a shared wrapper that adds the document head, one inline stylesheet and a
 * closing note. Every value taken from a request or an account goes through escape_html before it
 * is placed in markup, whether in element text or in an attribute value.
 */
#include "link_pages.h"

namespace pellaro::sample {

namespace {

// `content` goes in unescaped, so each caller escapes its own values first; `title` is escaped
// here for the tab title.
std::string page(std::string_view title, const std::string& content) {
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" + escape_html(title) + " · Pellaro sample service</title><style>"
         "body{margin:0;min-height:100vh;display:grid;place-items:center;background:#141518;color:#e8e8ec;"
         "font:16px/1.5 system-ui,sans-serif}"
         "main{max-width:28rem;padding:2rem;border-radius:12px;background:#1e2025}"
         "h1{margin-top:0;font-size:1.4rem}.code{font:600 2rem/1.2 monospace;letter-spacing:.3em}"
         "button,input{font:inherit;padding:.5rem 1rem;border-radius:8px;border:1px solid #444}"
         "button{cursor:pointer;background:#2a2d33;color:inherit}button.primary{background:#f0a030;color:#141518}"
         ".muted{color:#9a9ca5;font-size:.9rem}"
         "</style></head><body><main>" + content +
         "<p class=\"muted\">Sample service for development. Nothing here is the real Pellaro.</p>"
         "</main></body></html>\n";
}

}  // namespace

std::string escape_html(std::string_view text) {
  std::string escaped;
  // Works byte by byte, which leaves UTF-8 sequences intact. Both kinds of quote are escaped so
  // the text cannot end an attribute value; for example, a"b becomes a&quot;b.
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string code_entry_page(std::string_view notice) {
  std::string content = "<h1>Link a computer</h1>";
  // An empty notice adds no paragraph.
  if (!notice.empty()) content += "<p>" + escape_html(notice) + "</p>";
  content +=
      "<form method=\"get\" action=\"/link\"><p><label>Code shown by the launcher<br>"
      "<input name=\"code\" maxlength=\"6\" autocomplete=\"off\" autofocus></label></p>"
      "<p><button class=\"primary\" type=\"submit\">Continue</button></p></form>";
  return page("Link a computer", content);
}

std::string confirm_page(std::string_view code, const Account& account) {
  // Escaped once and used both for the shown code and the hidden field, so the posted code matches
  // what was displayed.
  const std::string safe_code = escape_html(code);
  return page("Link this computer",
              "<h1>Link this computer?</h1>"
              "<p>Check that the launcher shows this code:</p><p class=\"code\">" + safe_code +
                  "</p><p>You are signed in as <strong>" + escape_html(account.username) + "</strong> (" +
                  escape_html(account.email) + ").</p>"
                  "<form method=\"post\" action=\"/link\"><input type=\"hidden\" name=\"code\" value=\"" +
                  safe_code +
                  "\"><p><button class=\"primary\" type=\"submit\" name=\"action\" value=\"approve\">Link Account"
                  "</button> <button type=\"submit\" name=\"action\" value=\"cancel\">Cancel</button></p></form>");
}

std::string outcome_page(std::string_view title, std::string_view text) {
  // The raw title is escaped here and again in page, each for separate markup, so it is never
  // encoded twice over.
  return page(title, "<h1>" + escape_html(title) + "</h1><p>" + escape_html(text) + "</p>");
}

}  // namespace pellaro::sample
