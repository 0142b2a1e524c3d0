/*
 * Turns an account failure into a Turkish sentence by looking its code up in a fixed table, with a
 * general sentence for codes the table lacks.
 */
#include "core/account/error_text.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace core::account {
namespace {

// The size is spelled out: a seventeenth row does not compile until it is raised, and a size set
// too high leaves rows with an empty code.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTexts = {{
    {"network", "Sunucuya ulaşılamadı."},
    {"invalid_email", "E-posta adresi geçersiz."},
    {"weak_password", "Parola 10 ile 128 karakter arasında olmalı."},
    {"invalid_credentials", "E-posta ya da parola hatalı."},
    {"email_not_verified", "E-posta henüz doğrulanmadı."},
    {"invalid_token", "Kod geçersiz ya da süresi dolmuş."},
    {"rate_limited", "Çok fazla deneme. Biraz bekleyin."},
    {"duplicate_or_bad_group", "Bu cihaz zaten defterde."},
    {"not_found", "Kayıt bulunamadı."},
    {"logged_out", "Oturum sona erdi. Yeniden giriş yapın."},
    {"already_in_team", "Zaten bir ekiptesiniz."},
    {"owner_cannot_leave", "Ekip yöneticisi ayrılamaz; ekibi silebilirsiniz."},
    {"forbidden", "Bu işlem için yetkiniz yok."},
    {"bad_name", "Ad geçersiz."},
    {"invalid_code", "Doğrulama kodu hatalı."},
    {"use_portal", "Bu işlem Tavrune hesap sayfasından yapılır; tarayıcıda açıldı."},
}};

}  // namespace

std::string account_error_text(const AccountError& error) {
    const std::string code = error.code();
    // Codes are compared exactly, letter case included.
    for (const auto& [c, text] : kTexts) {
        if (c == code) return std::string(text);
    }
    // The raw code is shown here, so a reply coded "unknown" reads "İşlem tamamlanamadı: unknown".
    return "İşlem tamamlanamadı: " + code;
}

}  // namespace core::account
