/*
 * Posts a finished result as a form to the own server and turns the answer into an identifier and
 * two links. SendTelemetry builds the form, streams it through a reader and hands the status and
 * at most 4096 bytes of the answer to telemetryID. The result is changed only after these steps
 * have succeeded.
 */
#include "engine/submit/telemetry.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "engine/request.h"
#include "engine/submit/result_form.h"

namespace torvak {

using namespace std::chrono_literals;

namespace {

constexpr size_t kTelemetryAnswerLimit = 4096;

}  // namespace

Error SendTelemetry(const Context& ctx, Result& result, const Profile& profile, const IPInfo& info,
                    const Settings& s) {
  auto form = std::make_shared<std::string>(telemetryForm(result, profile, info));
  // The form and the position sit behind shared pointers, so copies of the reader go on from the
  // same byte.
  auto sent = std::make_shared<size_t>(0);
  http::BodyReader body = [form, sent](char* buf, size_t cap) {
    size_t n = std::min(cap, form->size() - *sent);
    std::memcpy(buf, form->data() + *sent, n);
    *sent += n;
    return n;
  };
  auto [req, err] = newRequest(ctx, "POST", profile.Base + "/results/telemetry", std::move(body),
                               static_cast<int64_t>(form->size()));
  if (err) return err;
  req.setHeader("Content-Type", "application/x-www-form-urlencoded");

  auto transport = newTransport();
  http::Client client(*transport, 10s);
  std::string answer;
  // A body that breaks off is judged by what arrived.
  auto [resp, sendErr] = client.fetch(req, answer, kTelemetryAnswerLimit);
  if (sendErr) return sendErr;

  auto [id, idErr] = telemetryID(resp.status, answer);
  if (idErr) return idErr;
  result.TestID = id;
  result.ShareURL = s.wanBase + "/results/?id=" + http::queryEscape(id);
  result.ImageURL = profile.Base + "/results/?id=" + http::queryEscape(id);
  return {};
}

}  // namespace torvak
