-- Wireshark dissector for the reader protocol of zelktcp_rdr_simul: frames, block types, the handshakes,
-- TLV commands and replies, and tag events (docs/PROTOCOL.md; fields and use in docs/CAPTURE.md).
--
-- Wireshark 4.0 embeds Lua 5.2, which has no bit operators: bit work goes through bit32.
--
-- Two ways in:
--   - from TCP, on the reader ports of the preference (or Decode As): the payload is a slice of the
--     stream, so frames are cut out one by one and a frame cut across segments is reassembled;
--   - by the dissector name "zelktcp" (an exported PDU names it): the buffer holds one frame, or none
--     where a fault kept the frame off the wire (zelktcp-sim --capture);
--   - by the dissector name "zelktcp.clear" (the captures of zelktcp-sim and zelktcp-host): a secured
--     block's type byte and payload in the clear, as the reader or host saw it before securing it or after
--     opening it, so that a secure session reads without the keys.

local zelktcp = Proto("ZELKTCP", "Zelk TCP reader protocol")
local zelktcp_clear = Proto("ZELKTCP.CLEAR", "Zelk TCP secured block in the clear")

local frame_header_size = 2 -- length byte and type byte
local longest_payload = 80
local direction_bit = 0x80
local kind_mask = 0x70
local low_nibble_mask = 0x0F
local two_byte_tag_bit = 0x80 -- set in a TLV's first tag byte when a second tag byte follows
local reader_id_size = 6
local aes_block_size = 16
local step2_payload_size = 32
local reset_confirmation = "5AA5"
local default_reader_ports = "4001-4064"
local port_type_tcp = 2 -- pinfo.port_type of a TCP payload

local kind_i_block = 0x00
local kind_is_block = 0x20
local kind_helo = 0x40
local kind_helo_ok = 0x50
local kind_helo_auth = 0x70

local kind_names = {
    [kind_i_block] = "I-Block",
    [0x10] = "refused kind 10",
    [kind_is_block] = "Is-Block",
    [0x30] = "refused kind 30",
    [kind_helo] = "HELO",
    [kind_helo_ok] = "HELO-OK",
    [0x60] = "refused kind 60",
    [kind_helo_auth] = "HELO-Auth",
}
local direction_names = { [0] = "host to reader", [1] = "reader to host" }
local key_operator = 1
local key_admin = 2
local key_names = { [key_operator] = "operator key", [key_admin] = "administrator key" }

-- The reader picks a command by the first tag byte alone. The names are zelktcp-host's.
local command_identity = 0x00
local command_identity_short = 0x01
local command_version = 0x02
local command_reader_id = 0x03
local command_output = 0x0A
local command_reset = 0x0B
local command_load_defaults = 0x0C
local command_write_register = 0x0D
local command_led = 0xD0
local command_buzzer = 0xD1
local command_names = {
    [command_identity] = "identity",
    [command_identity_short] = "identity-short",
    [command_version] = "version",
    [command_reader_id] = "reader-id",
    [command_output] = "output",
    [command_reset] = "reset",
    [command_load_defaults] = "load-defaults",
    [command_write_register] = "write-register",
    [command_led] = "led",
    [command_buzzer] = "buzzer",
}

-- Replies and events carry the whole tag.
local reply_identity = 0x8100
local reply_identity_short = 0x01
local reply_version = 0x02
local reply_reader_id = 0x03
local reply_tag = 0xB000
local reply_tag_removals = 0xB100 -- register 60 asks for removals
local reply_names = {
    [reply_identity] = "identity",
    [reply_identity_short] = "identity-short",
    [reply_version] = "version",
    [reply_reader_id] = "reader-id",
    [reply_tag] = "tag event",
    [reply_tag_removals] = "tag event (removals reported)",
}

local register_names = {
    [0x60] = "tag events",
    [0x61] = "stored only",
    [0x62] = "stored only",
    [0x63] = "LED mode",
    [0x64] = "buzzer durations",
    [0x6A] = "tag checksum",
    [0x6E] = "stored only",
    [0x71] = "stored only",
    [0xA2] = "stored only",
    [0xA3] = "stored only",
}
local buzzer_names = {
    [1] = "5000 ms",
    [2] = "200 ms, 500 ms with register 64 bit 7",
    [3] = "700 ms, 1200 ms with register 64 bit 6",
}
local tag_event_names = { [0] = "removed", [1] = "presented" }
local auth_step_names = { [1] = "step 1", [2] = "step 2" }

local fields = {
    length = ProtoField.uint8("zelktcp.length", "Frame length", base.DEC, nil, nil,
        "payload length + 2"),
    type = ProtoField.uint8("zelktcp.type", "Block type", base.HEX),
    direction = ProtoField.uint8("zelktcp.direction", "Direction", base.DEC, direction_names, direction_bit),
    kind = ProtoField.uint8("zelktcp.kind", "Kind", base.HEX, kind_names, nil, "block type AND 70"),
    low_nibble = ProtoField.uint8("zelktcp.low_nibble", "Low nibble", base.HEX, nil, low_nibble_mask),
    key_number = ProtoField.uint8("zelktcp.key_number", "Key number", base.DEC, key_names, low_nibble_mask),
    payload = ProtoField.bytes("zelktcp.payload", "Payload", base.SPACE),
    reader_id = ProtoField.bytes("zelktcp.reader_id", "Reader ID", base.SPACE),
    auth_step = ProtoField.uint8("zelktcp.auth_step", "Authentication step", base.DEC, auth_step_names),
    reader_challenge = ProtoField.bytes("zelktcp.reader_challenge", "Reader's nonce, encrypted: E(K, A)",
        base.SPACE),
    host_challenge = ProtoField.bytes("zelktcp.host_challenge", "Host's nonce, encrypted: E(K, B)",
        base.SPACE),
    host_response = ProtoField.bytes("zelktcp.host_response", "Host's proof: E(K, E(K, B) XOR rot(A))",
        base.SPACE),
    reader_response = ProtoField.bytes("zelktcp.reader_response", "Reader's proof: E(K, rot(B))", base.SPACE),
    auth_answer = ProtoField.bytes("zelktcp.auth_answer", "Reader's answer, step not seen", base.SPACE),
    keep_alive = ProtoField.bool("zelktcp.keep_alive", "Keep-alive"),
    secured = ProtoField.bool("zelktcp.secured", "Secured"),
    secured_data = ProtoField.bytes("zelktcp.secured_data",
        "Secured data (encrypted data, MAC and padding)", base.SPACE,
        "AES-128-CBC under the session's cipher key"),
    tlv = ProtoField.none("zelktcp.tlv", "TLV"),
    tlv_type = ProtoField.uint16("zelktcp.tlv.type", "TLV tag", base.HEX, nil, nil,
        "one byte, or two when bit 7 of the first is set"),
    tlv_length = ProtoField.uint8("zelktcp.tlv.length", "Length", base.DEC),
    tlv_value = ProtoField.bytes("zelktcp.tlv.value", "Value", base.SPACE),
    command = ProtoField.uint8("zelktcp.command", "Command", base.HEX, command_names, nil,
        "the first tag byte of a host TLV"),
    reply = ProtoField.uint16("zelktcp.reply", "Reply", base.HEX, reply_names),
    identity = ProtoField.string("zelktcp.identity", "Identity"),
    version = ProtoField.bytes("zelktcp.version", "Version", base.SPACE),
    tag_event = ProtoField.uint8("zelktcp.tag_event", "Tag event", base.DEC, tag_event_names),
    tag = ProtoField.bytes("zelktcp.tag", "Tag bytes", base.SPACE),
    no_frame = ProtoField.bool("zelktcp.no_frame", "No frame on the wire", base.NONE, nil, 0,
        "a fault dropped the frame or closed the connection instead (see the packet comment)"),
    clear_type = ProtoField.uint8("zelktcp.clear.type", "Block type", base.HEX, nil, nil,
        "the type of the block before securing or after opening"),
    clear_data = ProtoField.bytes("zelktcp.clear.data", "Data in the clear", base.SPACE),
    output_bit = ProtoField.uint8("zelktcp.output_bit", "Output bit", base.DEC, nil, 0x01),
    reset_confirmation = ProtoField.bytes("zelktcp.reset_confirmation", "Reset confirmation", base.SPACE),
    register = ProtoField.uint8("zelktcp.register", "Register", base.HEX, register_names),
    register_value = ProtoField.bytes("zelktcp.register_value", "Register value", base.SPACE),
    led_first = ProtoField.uint8("zelktcp.led_first", "First LED state", base.DEC),
    led_second = ProtoField.uint8("zelktcp.led_second", "Second LED state", base.DEC),
    led_seconds = ProtoField.uint16("zelktcp.led_seconds", "LED display time (s, 0 = no limit)", base.DEC),
    led_code = ProtoField.uint16("zelktcp.led_code", "LED code, first and second LED", base.HEX, nil, nil,
        "(second << 4) OR first, 3 becoming 4; the reader adds the third LED from its LED mode"),
    buzzer = ProtoField.uint8("zelktcp.buzzer", "Buzzer code", base.DEC, buzzer_names),
    unframed = ProtoField.bytes("zelktcp.unframed", "Bytes outside any frame", base.SPACE, nil,
        "after a length byte below 2, or after the frame of an exported PDU"),
}
zelktcp.fields = fields

local experts = {
    short_length = ProtoExpert.new("zelktcp.expert.short_length",
        "Length byte below 2: the reader ends the session", expert.group.MALFORMED, expert.severity.ERROR),
    long_payload = ProtoExpert.new("zelktcp.expert.long_payload",
        "Payload longer than 80 bytes: the reader ends the session", expert.group.MALFORMED,
        expert.severity.ERROR),
    host_direction = ProtoExpert.new("zelktcp.expert.host_direction",
        "Host frame with the direction bit set: the reader ends the session", expert.group.MALFORMED,
        expert.severity.ERROR),
    reader_direction = ProtoExpert.new("zelktcp.expert.reader_direction",
        "Reader frame without the direction bit", expert.group.MALFORMED, expert.severity.ERROR),
    unknown_kind = ProtoExpert.new("zelktcp.expert.unknown_kind",
        "Unknown kind: refused in every state", expert.group.MALFORMED, expert.severity.ERROR),
    wrong_sender = ProtoExpert.new("zelktcp.expert.wrong_sender",
        "Block of a kind this side never sends", expert.group.PROTOCOL, expert.severity.ERROR),
    payload_size = ProtoExpert.new("zelktcp.expert.payload_size",
        "Payload size the block does not allow", expert.group.PROTOCOL, expert.severity.WARN),
    key_number = ProtoExpert.new("zelktcp.expert.key_number",
        "Key number other than 1 or 2: the reader ends the session", expert.group.PROTOCOL,
        expert.severity.WARN),
    truncated_tlv = ProtoExpert.new("zelktcp.expert.truncated_tlv",
        "TLV cut short: the reader ignores it and everything after it", expert.group.MALFORMED,
        expert.severity.WARN),
    ignored_tlv = ProtoExpert.new("zelktcp.expert.ignored_tlv",
        "TLV the reader ignores", expert.group.PROTOCOL, expert.severity.NOTE),
    truncated_frame = ProtoExpert.new("zelktcp.expert.truncated_frame",
        "Frame shorter than its length byte", expert.group.MALFORMED, expert.severity.ERROR),
    trailing_bytes = ProtoExpert.new("zelktcp.expert.trailing_bytes",
        "Bytes after the frame", expert.group.MALFORMED, expert.severity.WARN),
}
zelktcp.experts = {}
for _, info in pairs(experts) do zelktcp.experts[#zelktcp.experts + 1] = info end

zelktcp.prefs.reader_ports = Pref.range("Reader TCP ports", default_reader_ports,
    "TCP ports the readers listen on; their traffic is decoded as reader frames", 65535)

-- The registered port range, and the same as a list of {first, last} pairs for look-ups.
local registered_ports = ""
local reader_port_ranges = {}

local function parse_port_ranges(text)
    local ranges = {}
    for part in string.gmatch(text, "[^,%s]+") do
        local first, last = string.match(part, "^(%d+)-(%d+)$")
        if first == nil then
            first = string.match(part, "^(%d+)$")
            last = first
        end
        if first ~= nil then ranges[#ranges + 1] = { tonumber(first), tonumber(last) } end
    end
    return ranges
end

local function is_reader_port(port)
    for _, range in ipairs(reader_port_ranges) do
        if port >= range[1] and port <= range[2] then return true end
    end
    return false
end

local function register_ports()
    local tcp_ports = DissectorTable.get("tcp.port")
    if registered_ports ~= "" then tcp_ports:remove(registered_ports, zelktcp) end
    registered_ports = zelktcp.prefs.reader_ports
    reader_port_ranges = parse_port_ranges(registered_ports)
    if registered_ports ~= "" then tcp_ports:add(registered_ports, zelktcp) end
end

-- Per connection, what the frames seen so far tell: which endpoint is the reader (it speaks first, with
-- its HELO) and how far an authentication has gone. Per frame, what was decided on the first pass, so a
-- frame decodes the same however often and in whatever order it is looked at again.
local connections = {}
local frame_notes = {}

function zelktcp.init()
    connections = {}
    frame_notes = {}
end

local function endpoint(address, port)
    return tostring(address) .. ":" .. tostring(port)
end

local function connection_of(pinfo)
    local source = endpoint(pinfo.src, pinfo.src_port)
    local destination = endpoint(pinfo.dst, pinfo.dst_port)
    local key = source < destination and source .. " " .. destination or destination .. " " .. source
    local connection = connections[key]
    if connection == nil then
        connection = { reader = nil, auth = nil }
        connections[key] = connection
    end
    return connection
end

-- Authentication progress of a connection, as the host's blocks and the reader's answers show it.
local auth_none = "none"               -- HELO seen, no authentication under way
local auth_step1_sent = "step 1 sent"
local auth_challenged = "challenged"   -- step 1 answered
local auth_step2_sent = "step 2 sent"
local auth_authenticated = "authenticated" -- step 2 answered: the next HELO-OK is the secured one

-- True when the reader sent this frame: told by the reader ports when exactly one side is one, then by
-- the endpoint that sent the HELO, then by the frame's own direction bit (all there is when the frame
-- comes without addresses, as in an exported PDU).
local function sent_by_reader(pinfo, connection, type_byte)
    local from_port = is_reader_port(pinfo.src_port)
    local to_port = is_reader_port(pinfo.dst_port)
    if from_port ~= to_port then return from_port end
    local source = endpoint(pinfo.src, pinfo.src_port)
    if connection.reader ~= nil and source ~= endpoint(pinfo.dst, pinfo.dst_port) then
        return connection.reader == source
    end
    return bit32.band(type_byte, direction_bit) ~= 0
end

local function hex_text(range)
    if range:len() == 0 then return "" end
    return range:bytes():tohex(false, " ")
end

local function printable(text)
    return string.match(text, "^[%g ]*$") ~= nil
end

-- The LED code of the first and second LED, as the reader builds it from the host's values.
local function led_code(first, second)
    local function state(value)
        if value == 3 then return 4 end
        return value
    end
    return bit32.bor(bit32.lshift(state(second), 4), state(first))
end

-- Decodes the value of one host TLV. Returns a short text for the Info column.
local function dissect_command(item, tag_range, value_range, value_length)
    local command = tag_range(0, 1):uint()
    item:add(fields.command, tag_range(0, 1))
    local name = command_names[command]
    if name == nil then
        item:add_proto_expert_info(experts.ignored_tlv, "Unknown command: ignored by the reader")
        return string.format("command %02X", command)
    end
    if command == command_output then
        if value_length < 1 then
            item:add_proto_expert_info(experts.ignored_tlv, "Output bit without a value: ignored")
            return name
        end
        item:add(fields.output_bit, value_range(0, 1))
        return name .. " " .. tostring(bit32.band(value_range(0, 1):uint(), 1))
    elseif command == command_reset then
        if value_length >= 2 then item:add(fields.reset_confirmation, value_range(0, 2)) end
        if value_length < 2 or tostring(value_range(0, 2):bytes()) ~= reset_confirmation then
            item:add_proto_expert_info(experts.ignored_tlv, "Reset without the confirmation 5A A5: ignored")
        end
        return name
    elseif command == command_load_defaults then
        if value_length ~= 0 then
            item:add_proto_expert_info(experts.ignored_tlv, "Load defaults with a value: ignored")
        end
        return name
    elseif command == command_write_register then
        if value_length < 1 then
            item:add_proto_expert_info(experts.ignored_tlv, "Write register without a register number")
            return name
        end
        item:add(fields.register, value_range(0, 1))
        if value_length > 1 then item:add(fields.register_value, value_range(1, value_length - 1)) end
        return string.format("%s %02X", name, value_range(0, 1):uint())
    elseif command == command_led then
        if tag_range:len() ~= 2 or tag_range(1, 1):uint() ~= 0 then
            item:add_proto_expert_info(experts.ignored_tlv, "LED tag other than D0 00: ignored")
            return name
        end
        if value_length == 0 then return name .. " idle" end
        if value_length ~= 2 and value_length ~= 4 then
            item:add_proto_expert_info(experts.ignored_tlv,
                "LED value of a length other than 0, 2 or 4: ignored")
            return name
        end
        local first = value_range(0, 1):uint()
        local second = value_range(1, 1):uint()
        item:add(fields.led_first, value_range(0, 1))
        item:add(fields.led_second, value_range(1, 1))
        if value_length == 4 then item:add(fields.led_seconds, value_range(2, 2)) end
        local code = led_code(first, second)
        item:add(fields.led_code, value_range(0, 2), code):set_generated()
        return string.format("%s %03X", name, code)
    elseif command == command_buzzer then
        if value_length ~= 1 then
            item:add_proto_expert_info(experts.ignored_tlv, "Buzzer value of a length other than 1: ignored")
            return name
        end
        item:add(fields.buzzer, value_range(0, 1))
        return name .. " " .. tostring(value_range(0, 1):uint())
    end
    return name
end

-- Decodes the value of one reader TLV. Returns a short text for the Info column.
local function dissect_reply(item, tag, tag_range, value_range, value_length)
    item:add(fields.reply, tag_range, tag)
    local name = reply_names[tag]
    if name == nil then return string.format("reply %X", tag) end
    if tag == reply_identity or tag == reply_identity_short then
        if value_length == 0 then return name end
        item:add(fields.identity, value_range)
        local text = value_range:string()
        if printable(text) then return name .. " \"" .. text .. "\"" end
        return name .. " " .. hex_text(value_range)
    elseif tag == reply_version then
        if value_length == 0 then return name end
        item:add(fields.version, value_range)
        return name .. " " .. hex_text(value_range)
    elseif tag == reply_reader_id then
        if value_length == 0 then return name end
        item:add(fields.reader_id, value_range)
        return name .. " " .. hex_text(value_range)
    end
    -- A B1 00 event with no bytes is a removal; a B0 00 event is always a presentation.
    local removed = tag == reply_tag_removals and value_length == 0
    item:add(fields.tag_event, tag_range, removed and 0 or 1):set_generated()
    if removed then return "tag removed" end
    if value_length > 0 then item:add(fields.tag, value_range) end
    return "tag presented " .. hex_text(value_range)
end

local function mark_cut_short(item, text, texts)
    item:set_text(text)
    item:add_proto_expert_info(experts.truncated_tlv)
    texts[#texts + 1] = "TLV cut short"
end

-- Walks the TLVs of a plain data block, as the reader does: it stops at a TLV cut short. Returns the
-- Info texts of the TLVs.
local function dissect_tlvs(tvb, offset, finish, tree, from_reader)
    local texts = {}
    while offset < finish do
        local start = offset
        local first = tvb(offset, 1):uint()
        local tag_size = bit32.band(first, two_byte_tag_bit) ~= 0 and 2 or 1
        local item = tree:add(fields.tlv, tvb(start, finish - start))
        if start + tag_size > finish then
            mark_cut_short(item, "TLV cut short: " .. hex_text(tvb(start, finish - start)), texts)
            break
        end
        local tag_range = tvb(start, tag_size)
        local tag = tag_range:uint()
        item:add(fields.tlv_type, tag_range, tag):set_text("TLV tag: " .. hex_text(tag_range))
        if start + tag_size + 1 > finish then
            mark_cut_short(item, "TLV " .. hex_text(tag_range) .. " cut short: no length byte", texts)
            break
        end
        local value_length = tvb(start + tag_size, 1):uint()
        local value_start = start + tag_size + 1
        item:add(fields.tlv_length, tvb(start + tag_size, 1))
        if value_start + value_length > finish then
            if value_start < finish then
                item:add(fields.tlv_value, tvb(value_start, finish - value_start))
            end
            mark_cut_short(item, string.format("TLV %s cut short: %d of %d value bytes", hex_text(tag_range),
                finish - value_start, value_length), texts)
            break
        end
        item:set_len(tag_size + 1 + value_length)
        local value_range = tvb(value_start, value_length)
        if value_length > 0 then item:add(fields.tlv_value, value_range) end
        local text
        if from_reader then
            text = dissect_reply(item, tag, tag_range, value_range, value_length)
        else
            text = dissect_command(item, tag_range, value_range, value_length)
        end
        item:set_text(string.format("TLV %s, %d bytes: %s", hex_text(tag_range), value_length, text))
        texts[#texts + 1] = text
        offset = value_start + value_length
    end
    return texts
end

-- First-pass decisions about one frame, from the connection's history; later passes reuse them.
-- A frame is known by its packet and its place in the packet's data (or in the reassembled data, which
-- starts at 0 and so never meets a place behind the packet's IP and TCP headers).
local function frame_note(pinfo, frame_tvb, type_byte, payload_length)
    local key = tostring(pinfo.number) .. "/" .. tostring(frame_tvb:offset())
    local note = frame_notes[key]
    if note ~= nil then return note end
    local connection = connection_of(pinfo)
    note = { from_reader = sent_by_reader(pinfo, connection, type_byte) }
    local kind = bit32.band(type_byte, kind_mask)
    if note.from_reader then
        if kind == kind_helo then
            local source = endpoint(pinfo.src, pinfo.src_port)
            if source ~= endpoint(pinfo.dst, pinfo.dst_port) then connection.reader = source end
            connection.auth = auth_none
        elseif kind == kind_helo_auth then
            if connection.auth == auth_step1_sent then
                note.auth_step = 1
                connection.auth = auth_challenged
            elseif connection.auth == auth_step2_sent then
                note.auth_step = 2
                connection.auth = auth_authenticated
            end
        end
    elseif kind == kind_helo_auth then
        -- In the challenged state the reader takes any HELO-Auth as step 2; without the history, only
        -- the length tells, step 2 being exactly 32 bytes.
        if connection.auth == auth_step1_sent or connection.auth == auth_challenged then
            note.auth_step = 2
        elseif connection.auth == nil then
            note.auth_step = payload_length == step2_payload_size and 2 or 1
            note.by_length = true
        else
            note.auth_step = 1
        end
        -- A refused key number ends the session instead of starting an authentication.
        if note.auth_step == 2 then
            connection.auth = auth_step2_sent
        elseif key_names[bit32.band(type_byte, low_nibble_mask)] ~= nil then
            connection.auth = auth_step1_sent
        end
    elseif kind == kind_helo_ok then
        note.secured = connection.auth == auth_authenticated
        connection.auth = auth_none
    end
    frame_notes[key] = note
    return note
end

local function check_payload_size(item, wanted, payload_length, what)
    if payload_length ~= wanted then
        item:add_proto_expert_info(experts.payload_size,
            string.format("%s of %d bytes, not %d", what, payload_length, wanted))
    end
end

-- Decodes the payload by block kind. Returns the text for the Info column.
local function dissect_payload(tvb, item, note, kind, type_byte, payload_length)
    local payload = payload_length > 0 and tvb(frame_header_size, payload_length) or nil
    local name = kind_names[kind]
    if kind == kind_helo then
        if not note.from_reader then
            item:add_proto_expert_info(experts.wrong_sender, "HELO from a host: refused")
        end
        check_payload_size(item, reader_id_size, payload_length, "HELO")
        if payload ~= nil then item:add(fields.reader_id, payload) end
        return name .. " " .. (payload ~= nil and hex_text(payload) or "")
    elseif kind == kind_helo_ok then
        if note.from_reader then
            item:add_proto_expert_info(experts.wrong_sender, "HELO-OK from the reader")
        end
        item:add(fields.secured, tvb(1, 1), note.secured == true):set_generated()
        if note.secured then
            if payload ~= nil then item:add(fields.secured_data, payload) end
            return name .. " (secured)"
        end
        if payload ~= nil then item:add(fields.payload, payload):append_text(" (ignored)") end
        return name .. " (plain)"
    elseif kind == kind_helo_auth then
        local step = note.auth_step
        if step ~= nil then
            local step_item = item:add(fields.auth_step, tvb(1, 1), step)
            step_item:set_generated()
            if note.by_length then step_item:append_text(" (by its length: the handshake was not seen)") end
        end
        if note.from_reader then
            check_payload_size(item, aes_block_size, payload_length, "HELO-Auth answer")
            local field = step == 1 and fields.reader_challenge or step == 2 and fields.reader_response
                or fields.auth_answer
            if payload ~= nil then item:add(field, payload) end
            return name .. (step ~= nil and string.format(" step %d answer", step) or " answer")
        end
        if step == 1 then
            local key = bit32.band(type_byte, low_nibble_mask)
            local key_item = item:add(fields.key_number, tvb(1, 1))
            if key_names[key] == nil then key_item:add_proto_expert_info(experts.key_number) end
            if payload ~= nil then item:add(fields.payload, payload):append_text(" (ignored)") end
            return string.format("%s step 1, key %d", name, key)
        end
        check_payload_size(item, step2_payload_size, payload_length, "HELO-Auth step 2")
        if payload_length == step2_payload_size then
            item:add(fields.host_challenge, tvb(frame_header_size, aes_block_size))
            item:add(fields.host_response, tvb(frame_header_size + aes_block_size, aes_block_size))
        elseif payload ~= nil then
            item:add(fields.payload, payload)
        end
        return name .. " step 2"
    elseif kind == kind_is_block then
        if payload_length < aes_block_size or payload_length % aes_block_size ~= 0 then
            item:add_proto_expert_info(experts.payload_size,
                string.format("Is-Block payload of %d bytes, not a multiple of 16 from 16 to 80",
                    payload_length))
        end
        if payload ~= nil then item:add(fields.secured_data, payload) end
        return name .. " (encrypted)"
    elseif kind == kind_i_block then
        if payload == nil then
            item:add(fields.keep_alive, tvb(0, frame_header_size), true):set_generated()
            return note.from_reader and name .. " keep-alive echo" or name .. " keep-alive"
        end
        local texts = dissect_tlvs(tvb, frame_header_size, frame_header_size + payload_length, item,
            note.from_reader)
        return name .. ": " .. table.concat(texts, ", ")
    end
    item:add_proto_expert_info(experts.unknown_kind)
    if payload ~= nil then item:add(fields.payload, payload) end
    return string.format("kind %02X", kind)
end

-- Decodes one complete frame held whole by `tvb`. Returns the text for the Info column.
local function dissect_frame(tvb, pinfo, tree)
    local length = tvb(0, 1):uint()
    local type_byte = tvb(1, 1):uint()
    local payload_length = length - frame_header_size
    local kind = bit32.band(type_byte, kind_mask)
    local note = frame_note(pinfo, tvb, type_byte, payload_length)
    local item = tree:add(zelktcp, tvb(0, length))
    local length_item = item:add(fields.length, tvb(0, 1))
    if payload_length > longest_payload then length_item:add_proto_expert_info(experts.long_payload) end
    local type_item = item:add(fields.type, tvb(1, 1))
    local direction_item = type_item:add(fields.direction, tvb(1, 1))
    type_item:add(fields.kind, tvb(1, 1), kind)
    type_item:add(fields.low_nibble, tvb(1, 1))
    local direction_set = bit32.band(type_byte, direction_bit) ~= 0
    if direction_set and not note.from_reader then
        direction_item:add_proto_expert_info(experts.host_direction)
    elseif note.from_reader and not direction_set then
        direction_item:add_proto_expert_info(experts.reader_direction)
    end
    local sender = note.from_reader and "Reader" or "Host"
    local text = sender .. " " .. dissect_payload(tvb, item, note, kind, type_byte, payload_length)
    item:append_text(", " .. text)
    return text
end

-- TCP may call once for each of several frames of one packet, with the Info column fenced after the first
-- call's text: a call that finds the text it wrote last in this packet adds to it.
local last_info = { number = nil, text = nil }

local function add_info(pinfo, texts)
    if #texts == 0 then return end
    local text = table.concat(texts, "; ")
    pinfo.cols.protocol = zelktcp.name
    if last_info.number == pinfo.number and tostring(pinfo.cols.info) == last_info.text then
        pinfo.cols.info:append("; " .. text)
    else
        pinfo.cols.info = text
    end
    last_info.number = pinfo.number
    last_info.text = tostring(pinfo.cols.info)
end

-- The rest of a buffer after a length byte below 2: no frame boundary can be found in it any more.
local function dissect_unframed(tvb, offset, tree)
    local item = tree:add(zelktcp, tvb(offset))
    item:add(fields.length, tvb(offset, 1)):add_proto_expert_info(experts.short_length)
    item:add(fields.unframed, tvb(offset))
    item:append_text(", length byte " .. tostring(tvb(offset, 1):uint()) .. ": no frame")
    return "length byte below 2"
end

-- A slice of the TCP stream: frames back to back, the last one perhaps continued in the next segment.
local function dissect_stream(tvb, pinfo, tree)
    local total = tvb:len()
    local offset = 0
    local texts = {}
    while offset < total do
        local length = tvb(offset, 1):uint()
        if length < frame_header_size then
            texts[#texts + 1] = dissect_unframed(tvb, offset, tree)
            break
        end
        if offset + length > total then
            if pinfo.can_desegment > 0 then
                pinfo.desegment_offset = offset
                pinfo.desegment_len = offset + length - total
                break
            end
            local item = tree:add(zelktcp, tvb(offset))
            item:add(fields.length, tvb(offset, 1)):add_proto_expert_info(experts.truncated_frame,
                "Frame continues in the next segment (TCP reassembly is off)")
            texts[#texts + 1] = "frame continues"
            break
        end
        texts[#texts + 1] = dissect_frame(tvb(offset, length):tvb(), pinfo, tree)
        offset = offset + length
    end
    add_info(pinfo, texts)
    return total
end

-- One frame, as an exported PDU holds it.
local function dissect_one_frame(tvb, pinfo, tree)
    local total = tvb:len()
    local text
    if total == 0 then
        tree:add(zelktcp, tvb()):add(fields.no_frame, true):set_generated()
        add_info(pinfo, { "no frame: a fault kept it off the wire" })
        return 0
    end
    local length = tvb(0, 1):uint()
    if length < frame_header_size then
        text = dissect_unframed(tvb, 0, tree)
    elseif length > total then
        local item = tree:add(zelktcp, tvb())
        item:add(fields.length, tvb(0, 1)):add_proto_expert_info(experts.truncated_frame)
        if total >= frame_header_size then item:add(fields.type, tvb(1, 1)) end
        text = "frame cut short"
    else
        text = dissect_frame(tvb(0, length):tvb(), pinfo, tree)
        if length < total then
            tree:add(fields.unframed, tvb(length)):add_proto_expert_info(experts.trailing_bytes)
        end
    end
    add_info(pinfo, { text })
    return total
end

-- TCP matched the payload on one of its ports; every other caller hands over one frame.
function zelktcp.dissector(tvb, pinfo, tree)
    if pinfo.port_type == port_type_tcp and
        (pinfo.match_uint == pinfo.src_port or pinfo.match_uint == pinfo.dst_port) then
        return dissect_stream(tvb, pinfo, tree)
    end
    return dissect_one_frame(tvb, pinfo, tree)
end

-- A secured block in the clear: its type byte, then its payload. The direction bit tells the sender.
function zelktcp_clear.dissector(tvb, pinfo, tree)
    local total = tvb:len()
    if total == 0 then return 0 end
    local type_byte = tvb(0, 1):uint()
    local from_reader = bit32.band(type_byte, direction_bit) ~= 0
    local item = tree:add(zelktcp_clear, tvb())
    local type_item = item:add(fields.clear_type, tvb(0, 1))
    type_item:add(fields.direction, tvb(0, 1))
    type_item:add(fields.kind, tvb(0, 1), bit32.band(type_byte, kind_mask))
    local sender = from_reader and "Reader" or "Host"
    local text
    if total == 1 then
        item:add(fields.keep_alive, true):set_generated()
        text = sender .. " block in the clear: keep-alive"
    else
        item:add(fields.clear_data, tvb(1))
        local texts = dissect_tlvs(tvb, 1, total, item, from_reader)
        text = sender .. " block in the clear: " .. table.concat(texts, "; ")
    end
    item:append_text(", " .. text)
    pinfo.cols.protocol = zelktcp_clear.name
    pinfo.cols.info = text
    return total
end

function zelktcp.prefs_changed()
    if zelktcp.prefs.reader_ports ~= registered_ports then register_ports() end
end

register_ports()
DissectorTable.get("tcp.port"):add_for_decode_as(zelktcp)
