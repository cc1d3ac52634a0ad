#pragma once
// The GUI request handlers: one per request type the page sends. Each takes the raw bytes of
// one incoming frame (an empty list when other code runs it directly), decodes its own
// request, does its work on the thread it was started on, and answers, where it answers,
// through the GUI send routine of app/WebApplication.h.

#include <cstdint>
#include <vector>

// Puts the 38 request handlers into MessageHandlers under their message types. Called once,
// before the GUI listener opens (install it with SetMessageHandlersInit).
void InitializationWebsocketMessageHandleFunc();

// "CancelProcess" {NameProcess}: requests the cancellation of the named job.
void HandleCancelProcess(const std::vector<uint8_t>& frame);
// "GetExternalIP": answers "ExternalIP" with the public IP address ("Ошибка" when unknown).
void HandleGetExternalIP(const std::vector<uint8_t>& frame);
// "CheckExternalIP": runs the public-IP check, which answers "InfoGUI" "CheckExternalIP".
void HandleCheckExternalIP(const std::vector<uint8_t>& frame);
