#pragma once
// The runs the HTTP servers ask for, carried to the interface runner: the server's run request
// as the runner's, the runner's result as the server's reply, and the server's runner seam over
// a set of run services.

#include <memory>

#include "http_server/run_input.hpp"
#include "runners/interface_run.hpp"

namespace corvane::runners {

runners::RunRequest to_run_request(http_server::RunRequest request);
http_server::InterfaceReply to_interface_reply(runners::InterfaceResult result);

// Runs each request with `run_interface` over `services`. With `finished_bodies` a fast run may
// answer with a finished body text instead of its data (the self-hosted server writes it as it
// stands); without, every reply carries its data.
http_server::InterfaceRunner interface_runner(std::shared_ptr<const runners::RunServices> services,
                                              bool finished_bodies = true);

// Answers the runs whose road is the known answer (`runners::answer_known`) over `services`, for
// the self-hosted server, and those it knows at once.
http_server::KnownAnswer known_answers(std::shared_ptr<const runners::RunServices> services);
http_server::KnownAnswerAtOnce known_answers_at_once();

}  // namespace corvane::runners
