#pragma once
// The user texts of each reply code, in the two languages the launcher speaks.
#include "base/lang.h"

namespace corvane::server {

// A request without "lang", or with one the launcher never sends, gets English: the service's readers
// need not read Chinese.
inline constexpr Lang DEFAULT_LANG = Lang::En;

namespace texts {
inline constexpr TextPair SIGNED_IN{"已登入。", "Signed in."};
inline constexpr TextPair ACCOUNT_CREATED{"帳號已建立。", "Your account has been created."};
inline constexpr TextPair SIGNED_OUT{"已登出。", "Signed out."};
inline constexpr TextPair BAD_SESSION{"登入已過期，請重新登入。",
                                      "Your sign-in has expired. Please sign in again."};
inline constexpr TextPair LOGGED_OUT{"此登入已登出，請重新登入。",
                                     "This sign-in has ended. Please sign in again."};
inline constexpr TextPair BAD_CREDENTIALS{"Email 或密碼錯誤。", "Wrong email or password."};
inline constexpr TextPair EMAIL_TAKEN{"此 Email 已經註冊，請直接登入。",
                                      "This email is already registered. Please sign in."};
inline constexpr TextPair BAD_EMAIL{"請輸入正確的 Email。", "Please enter a valid email address."};
inline constexpr TextPair WEAK_PASSWORD{"密碼需要 6 至 1024 個字元。",
                                        "Password must be 6 to 1024 characters."};
inline constexpr TextPair ACCOUNT_DISABLED{"此帳號已停用，請聯絡賣家。",
                                           "This account is disabled. Please contact the seller."};
inline constexpr TextPair BAD_REQUEST{"無法處理此請求，請更新啟動器。",
                                      "The request could not be processed. Please update the launcher."};
}  // namespace texts

}  // namespace corvane::server
