-- A small chat completion, as OpenCode or the chat view would send it.
wrk.method = "POST"
wrk.path = "/v1/chat/completions"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer bench"
wrk.body = '{"model":"tarvex-model","messages":[{"role":"user","content":"Ciao, come stai?"}],"max_tokens":16}'
