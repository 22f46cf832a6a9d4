! infglk.h: Glk routines and constants for Inform 6 games on Glulx.
!
! GENERATED FILE, do not edit. Made by tools/gen_inform_glk.py from
! src/bridge/dispatch_functions.inc (123 functions) and
! src/bridge/dispatch_constants.inc (125 constants).
! Each routine passes the arguments its Glk function takes from the VM, in
! order, through the glk opcode and returns the function's result (0 for
! a function without one). A reference or array argument is an address in
! memory; an array takes two arguments, its address and its length.

System_file;

#Ifndef INFGLK_H;
Constant INFGLK_H;

Constant evtype_Arrange = 5;
Constant evtype_CharInput = 2;
Constant evtype_Hyperlink = 8;
Constant evtype_LineInput = 3;
Constant evtype_MouseInput = 4;
Constant evtype_None = 0;
Constant evtype_Redraw = 6;
Constant evtype_SoundNotify = 7;
Constant evtype_Timer = 1;
Constant evtype_VolumeNotify = 9;
Constant filemode_Read = 2;
Constant filemode_ReadWrite = 3;
Constant filemode_Write = 1;
Constant filemode_WriteAppend = 5;
Constant fileusage_BinaryMode = 0;
Constant fileusage_Data = 0;
Constant fileusage_InputRecord = 3;
Constant fileusage_SavedGame = 1;
Constant fileusage_TextMode = $100;
Constant fileusage_Transcript = 2;
Constant fileusage_TypeMask = $F;
Constant gestalt_CharInput = 1;
Constant gestalt_CharOutput = 3;
Constant gestalt_CharOutput_ApproxPrint = 1;
Constant gestalt_CharOutput_CannotPrint = 0;
Constant gestalt_CharOutput_ExactPrint = 2;
Constant gestalt_DateTime = $14;
Constant gestalt_DrawImage = 7;
Constant gestalt_Graphics = 6;
Constant gestalt_GraphicsTransparency = $E;
Constant gestalt_HyperlinkInput = $C;
Constant gestalt_Hyperlinks = $B;
Constant gestalt_LineInput = 2;
Constant gestalt_LineInputEcho = $11;
Constant gestalt_LineTerminatorKey = $13;
Constant gestalt_LineTerminators = $12;
Constant gestalt_MouseInput = 4;
Constant gestalt_ResourceStream = $16;
Constant gestalt_Sound = 8;
Constant gestalt_Sound2 = $15;
Constant gestalt_SoundMusic = $D;
Constant gestalt_SoundNotify = $A;
Constant gestalt_SoundVolume = 9;
Constant gestalt_Timer = 5;
Constant gestalt_Unicode = $F;
Constant gestalt_UnicodeNorm = $10;
Constant gestalt_Version = 0;
Constant imagealign_InlineCenter = 3;
Constant imagealign_InlineDown = 2;
Constant imagealign_MarginLeft = 4;
Constant imagealign_MarginRight = 5;
Constant imagealign_InlineUp = 1;
Constant keycode_Delete = $FFFFFFF9;
Constant keycode_Down = $FFFFFFFB;
Constant keycode_End = $FFFFFFF3;
Constant keycode_Escape = $FFFFFFF8;
Constant keycode_Func1 = $FFFFFFEF;
Constant keycode_Func10 = $FFFFFFE6;
Constant keycode_Func11 = $FFFFFFE5;
Constant keycode_Func12 = $FFFFFFE4;
Constant keycode_Func2 = $FFFFFFEE;
Constant keycode_Func3 = $FFFFFFED;
Constant keycode_Func4 = $FFFFFFEC;
Constant keycode_Func5 = $FFFFFFEB;
Constant keycode_Func6 = $FFFFFFEA;
Constant keycode_Func7 = $FFFFFFE9;
Constant keycode_Func8 = $FFFFFFE8;
Constant keycode_Func9 = $FFFFFFE7;
Constant keycode_Home = $FFFFFFF4;
Constant keycode_Left = $FFFFFFFE;
Constant keycode_MAXVAL = $1C;
Constant keycode_PageDown = $FFFFFFF5;
Constant keycode_PageUp = $FFFFFFF6;
Constant keycode_Return = $FFFFFFFA;
Constant keycode_Right = $FFFFFFFD;
Constant keycode_Tab = $FFFFFFF7;
Constant keycode_Unknown = $FFFFFFFF;
Constant keycode_Up = $FFFFFFFC;
Constant seekmode_Current = 1;
Constant seekmode_End = 2;
Constant seekmode_Start = 0;
Constant style_Alert = 5;
Constant style_BlockQuote = 7;
Constant style_Emphasized = 1;
Constant style_Header = 3;
Constant style_Input = 8;
Constant style_NUMSTYLES = $B;
Constant style_Normal = 0;
Constant style_Note = 6;
Constant style_Preformatted = 2;
Constant style_Subheader = 4;
Constant style_User1 = 9;
Constant style_User2 = $A;
Constant stylehint_BackColor = 8;
Constant stylehint_Indentation = 0;
Constant stylehint_Justification = 2;
Constant stylehint_NUMHINTS = $A;
Constant stylehint_Oblique = 5;
Constant stylehint_ParaIndentation = 1;
Constant stylehint_Proportional = 6;
Constant stylehint_ReverseColor = 9;
Constant stylehint_Size = 3;
Constant stylehint_TextColor = 7;
Constant stylehint_Weight = 4;
Constant stylehint_just_Centered = 2;
Constant stylehint_just_LeftFlush = 0;
Constant stylehint_just_LeftRight = 1;
Constant stylehint_just_RightFlush = 3;
Constant winmethod_Above = 2;
Constant winmethod_Below = 3;
Constant winmethod_Border = 0;
Constant winmethod_BorderMask = $100;
Constant winmethod_DirMask = $F;
Constant winmethod_DivisionMask = $F0;
Constant winmethod_Fixed = $10;
Constant winmethod_Left = 0;
Constant winmethod_NoBorder = $100;
Constant winmethod_Proportional = $20;
Constant winmethod_Right = 1;
Constant wintype_AllTypes = 0;
Constant wintype_Blank = 2;
Constant wintype_Graphics = 5;
Constant wintype_Pair = 1;
Constant wintype_TextBuffer = 3;
Constant wintype_TextGrid = 4;

! glk_exit  "0:"
[ glk_exit res;
    @glk $0001 0 res;
    return 0;
];

! glk_set_interrupt_handler takes a host function and cannot be called from a game.

! glk_tick  "0:"
[ glk_tick res;
    @glk $0003 0 res;
    return 0;
];

! glk_gestalt  "3IuIu:Iu"
[ glk_gestalt a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0004 2 res;
    return res;
];

! glk_gestalt_ext  "4IuIu&#Iu:Iu"
[ glk_gestalt_ext a1 a2 a3 a4 res;
    @copy a4 sp;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0005 4 res;
    return res;
];

! glk_window_iterate  "3Qa<Iu:Qa"
[ glk_window_iterate a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0020 2 res;
    return res;
];

! glk_window_get_rock  "2Qa:Iu"
[ glk_window_get_rock a1 res;
    @copy a1 sp;
    @glk $0021 1 res;
    return res;
];

! glk_window_get_root  "1:Qa"
[ glk_window_get_root res;
    @glk $0022 0 res;
    return res;
];

! glk_window_open  "6QaIuIuIuIu:Qa"
[ glk_window_open a1 a2 a3 a4 a5 res;
    @copy a5 sp;
    @copy a4 sp;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0023 5 res;
    return res;
];

! glk_window_close  "2Qa<[2IuIu]:"
[ glk_window_close a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0024 2 res;
    return 0;
];

! glk_window_get_size  "3Qa<Iu<Iu:"
[ glk_window_get_size a1 a2 a3 res;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0025 3 res;
    return 0;
];

! glk_window_set_arrangement  "4QaIuIuQa:"
[ glk_window_set_arrangement a1 a2 a3 a4 res;
    @copy a4 sp;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0026 4 res;
    return 0;
];

! glk_window_get_arrangement  "4Qa<Iu<Iu<Qa:"
[ glk_window_get_arrangement a1 a2 a3 a4 res;
    @copy a4 sp;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0027 4 res;
    return 0;
];

! glk_window_get_type  "2Qa:Iu"
[ glk_window_get_type a1 res;
    @copy a1 sp;
    @glk $0028 1 res;
    return res;
];

! glk_window_get_parent  "2Qa:Qa"
[ glk_window_get_parent a1 res;
    @copy a1 sp;
    @glk $0029 1 res;
    return res;
];

! glk_window_clear  "1Qa:"
[ glk_window_clear a1 res;
    @copy a1 sp;
    @glk $002A 1 res;
    return 0;
];

! glk_window_move_cursor  "3QaIuIu:"
[ glk_window_move_cursor a1 a2 a3 res;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $002B 3 res;
    return 0;
];

! glk_window_get_stream  "2Qa:Qb"
[ glk_window_get_stream a1 res;
    @copy a1 sp;
    @glk $002C 1 res;
    return res;
];

! glk_window_set_echo_stream  "2QaQb:"
[ glk_window_set_echo_stream a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $002D 2 res;
    return 0;
];

! glk_window_get_echo_stream  "2Qa:Qb"
[ glk_window_get_echo_stream a1 res;
    @copy a1 sp;
    @glk $002E 1 res;
    return res;
];

! glk_set_window  "1Qa:"
[ glk_set_window a1 res;
    @copy a1 sp;
    @glk $002F 1 res;
    return 0;
];

! glk_window_get_sibling  "2Qa:Qa"
[ glk_window_get_sibling a1 res;
    @copy a1 sp;
    @glk $0030 1 res;
    return res;
];

! glk_stream_iterate  "3Qb<Iu:Qb"
[ glk_stream_iterate a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0040 2 res;
    return res;
];

! glk_stream_get_rock  "2Qb:Iu"
[ glk_stream_get_rock a1 res;
    @copy a1 sp;
    @glk $0041 1 res;
    return res;
];

! glk_stream_open_file  "4QcIuIu:Qb"
[ glk_stream_open_file a1 a2 a3 res;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0042 3 res;
    return res;
];

! glk_stream_open_memory  "4&#!CnIuIu:Qb"
[ glk_stream_open_memory a1 a2 a3 a4 res;
    @copy a4 sp;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0043 4 res;
    return res;
];

! glk_stream_close  "2Qb<[2IuIu]:"
[ glk_stream_close a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0044 2 res;
    return 0;
];

! glk_stream_set_position  "3QbIsIu:"
[ glk_stream_set_position a1 a2 a3 res;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0045 3 res;
    return 0;
];

! glk_stream_get_position  "2Qb:Iu"
[ glk_stream_get_position a1 res;
    @copy a1 sp;
    @glk $0046 1 res;
    return res;
];

! glk_stream_set_current  "1Qb:"
[ glk_stream_set_current a1 res;
    @copy a1 sp;
    @glk $0047 1 res;
    return 0;
];

! glk_stream_get_current  "1:Qb"
[ glk_stream_get_current res;
    @glk $0048 0 res;
    return res;
];

! glk_stream_open_resource  "3IuIu:Qb"
[ glk_stream_open_resource a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0049 2 res;
    return res;
];

! glk_fileref_create_temp  "3IuIu:Qc"
[ glk_fileref_create_temp a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0060 2 res;
    return res;
];

! glk_fileref_create_by_name  "4IuSIu:Qc"
[ glk_fileref_create_by_name a1 a2 a3 res;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0061 3 res;
    return res;
];

! glk_fileref_create_by_prompt  "4IuIuIu:Qc"
[ glk_fileref_create_by_prompt a1 a2 a3 res;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0062 3 res;
    return res;
];

! glk_fileref_destroy  "1Qc:"
[ glk_fileref_destroy a1 res;
    @copy a1 sp;
    @glk $0063 1 res;
    return 0;
];

! glk_fileref_iterate  "3Qc<Iu:Qc"
[ glk_fileref_iterate a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0064 2 res;
    return res;
];

! glk_fileref_get_rock  "2Qc:Iu"
[ glk_fileref_get_rock a1 res;
    @copy a1 sp;
    @glk $0065 1 res;
    return res;
];

! glk_fileref_delete_file  "1Qc:"
[ glk_fileref_delete_file a1 res;
    @copy a1 sp;
    @glk $0066 1 res;
    return 0;
];

! glk_fileref_does_file_exist  "2Qc:Iu"
[ glk_fileref_does_file_exist a1 res;
    @copy a1 sp;
    @glk $0067 1 res;
    return res;
];

! glk_fileref_create_from_fileref  "4IuQcIu:Qc"
[ glk_fileref_create_from_fileref a1 a2 a3 res;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0068 3 res;
    return res;
];

! glk_put_char  "1Cu:"
[ glk_put_char a1 res;
    @copy a1 sp;
    @glk $0080 1 res;
    return 0;
];

! glk_put_char_stream  "2QbCu:"
[ glk_put_char_stream a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0081 2 res;
    return 0;
];

! glk_put_string  "1S:"
[ glk_put_string a1 res;
    @copy a1 sp;
    @glk $0082 1 res;
    return 0;
];

! glk_put_string_stream  "2QbS:"
[ glk_put_string_stream a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0083 2 res;
    return 0;
];

! glk_put_buffer  "1>+#Cn:"
[ glk_put_buffer a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0084 2 res;
    return 0;
];

! glk_put_buffer_stream  "2Qb>+#Cn:"
[ glk_put_buffer_stream a1 a2 a3 res;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0085 3 res;
    return 0;
];

! glk_set_style  "1Iu:"
[ glk_set_style a1 res;
    @copy a1 sp;
    @glk $0086 1 res;
    return 0;
];

! glk_set_style_stream  "2QbIu:"
[ glk_set_style_stream a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0087 2 res;
    return 0;
];

! glk_get_char_stream  "2Qb:Is"
[ glk_get_char_stream a1 res;
    @copy a1 sp;
    @glk $0090 1 res;
    return res;
];

! glk_get_line_stream  "3Qb<+#Cn:Iu"
[ glk_get_line_stream a1 a2 a3 res;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0091 3 res;
    return res;
];

! glk_get_buffer_stream  "3Qb<+#Cn:Iu"
[ glk_get_buffer_stream a1 a2 a3 res;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0092 3 res;
    return res;
];

! glk_char_to_lower  "2Cu:Cu"
[ glk_char_to_lower a1 res;
    @copy a1 sp;
    @glk $00A0 1 res;
    return res;
];

! glk_char_to_upper  "2Cu:Cu"
[ glk_char_to_upper a1 res;
    @copy a1 sp;
    @glk $00A1 1 res;
    return res;
];

! glk_stylehint_set  "4IuIuIuIs:"
[ glk_stylehint_set a1 a2 a3 a4 res;
    @copy a4 sp;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $00B0 4 res;
    return 0;
];

! glk_stylehint_clear  "3IuIuIu:"
[ glk_stylehint_clear a1 a2 a3 res;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $00B1 3 res;
    return 0;
];

! glk_style_distinguish  "4QaIuIu:Iu"
[ glk_style_distinguish a1 a2 a3 res;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $00B2 3 res;
    return res;
];

! glk_style_measure  "5QaIuIu<Iu:Iu"
[ glk_style_measure a1 a2 a3 a4 res;
    @copy a4 sp;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $00B3 4 res;
    return res;
];

! glk_select  "1<+[4IuQaIuIu]:"
[ glk_select a1 res;
    @copy a1 sp;
    @glk $00C0 1 res;
    return 0;
];

! glk_select_poll  "1<+[4IuQaIuIu]:"
[ glk_select_poll a1 res;
    @copy a1 sp;
    @glk $00C1 1 res;
    return 0;
];

! glk_request_line_event  "3Qa&+#!CnIu:"
[ glk_request_line_event a1 a2 a3 a4 res;
    @copy a4 sp;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $00D0 4 res;
    return 0;
];

! glk_cancel_line_event  "2Qa<[4IuQaIuIu]:"
[ glk_cancel_line_event a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $00D1 2 res;
    return 0;
];

! glk_request_char_event  "1Qa:"
[ glk_request_char_event a1 res;
    @copy a1 sp;
    @glk $00D2 1 res;
    return 0;
];

! glk_cancel_char_event  "1Qa:"
[ glk_cancel_char_event a1 res;
    @copy a1 sp;
    @glk $00D3 1 res;
    return 0;
];

! glk_request_mouse_event  "1Qa:"
[ glk_request_mouse_event a1 res;
    @copy a1 sp;
    @glk $00D4 1 res;
    return 0;
];

! glk_cancel_mouse_event  "1Qa:"
[ glk_cancel_mouse_event a1 res;
    @copy a1 sp;
    @glk $00D5 1 res;
    return 0;
];

! glk_request_timer_events  "1Iu:"
[ glk_request_timer_events a1 res;
    @copy a1 sp;
    @glk $00D6 1 res;
    return 0;
];

! glk_image_get_info  "4Iu<Iu<Iu:Iu"
[ glk_image_get_info a1 a2 a3 res;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $00E0 3 res;
    return res;
];

! glk_image_draw  "5QaIuIsIs:Iu"
[ glk_image_draw a1 a2 a3 a4 res;
    @copy a4 sp;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $00E1 4 res;
    return res;
];

! glk_image_draw_scaled  "7QaIuIsIsIuIu:Iu"
[ glk_image_draw_scaled a1 a2 a3 a4 a5 a6 res;
    @copy a6 sp;
    @copy a5 sp;
    @copy a4 sp;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $00E2 6 res;
    return res;
];

! glk_window_flow_break  "1Qa:"
[ glk_window_flow_break a1 res;
    @copy a1 sp;
    @glk $00E8 1 res;
    return 0;
];

! glk_window_erase_rect  "5QaIsIsIuIu:"
[ glk_window_erase_rect a1 a2 a3 a4 a5 res;
    @copy a5 sp;
    @copy a4 sp;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $00E9 5 res;
    return 0;
];

! glk_window_fill_rect  "6QaIuIsIsIuIu:"
[ glk_window_fill_rect a1 a2 a3 a4 a5 a6 res;
    @copy a6 sp;
    @copy a5 sp;
    @copy a4 sp;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $00EA 6 res;
    return 0;
];

! glk_window_set_background_color  "2QaIu:"
[ glk_window_set_background_color a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $00EB 2 res;
    return 0;
];

! glk_schannel_iterate  "3Qd<Iu:Qd"
[ glk_schannel_iterate a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $00F0 2 res;
    return res;
];

! glk_schannel_get_rock  "2Qd:Iu"
[ glk_schannel_get_rock a1 res;
    @copy a1 sp;
    @glk $00F1 1 res;
    return res;
];

! glk_schannel_create  "2Iu:Qd"
[ glk_schannel_create a1 res;
    @copy a1 sp;
    @glk $00F2 1 res;
    return res;
];

! glk_schannel_destroy  "1Qd:"
[ glk_schannel_destroy a1 res;
    @copy a1 sp;
    @glk $00F3 1 res;
    return 0;
];

! glk_schannel_create_ext  "3IuIu:Qd"
[ glk_schannel_create_ext a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $00F4 2 res;
    return res;
];

! glk_schannel_play_multi  "4>+#Qd>+#IuIu:Iu"
[ glk_schannel_play_multi a1 a2 a3 a4 a5 res;
    @copy a5 sp;
    @copy a4 sp;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $00F7 5 res;
    return res;
];

! glk_schannel_play  "3QdIu:Iu"
[ glk_schannel_play a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $00F8 2 res;
    return res;
];

! glk_schannel_play_ext  "5QdIuIuIu:Iu"
[ glk_schannel_play_ext a1 a2 a3 a4 res;
    @copy a4 sp;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $00F9 4 res;
    return res;
];

! glk_schannel_stop  "1Qd:"
[ glk_schannel_stop a1 res;
    @copy a1 sp;
    @glk $00FA 1 res;
    return 0;
];

! glk_schannel_set_volume  "2QdIu:"
[ glk_schannel_set_volume a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $00FB 2 res;
    return 0;
];

! glk_sound_load_hint  "2IuIu:"
[ glk_sound_load_hint a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $00FC 2 res;
    return 0;
];

! glk_schannel_set_volume_ext  "4QdIuIuIu:"
[ glk_schannel_set_volume_ext a1 a2 a3 a4 res;
    @copy a4 sp;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $00FD 4 res;
    return 0;
];

! glk_schannel_pause  "1Qd:"
[ glk_schannel_pause a1 res;
    @copy a1 sp;
    @glk $00FE 1 res;
    return 0;
];

! glk_schannel_unpause  "1Qd:"
[ glk_schannel_unpause a1 res;
    @copy a1 sp;
    @glk $00FF 1 res;
    return 0;
];

! glk_set_hyperlink  "1Iu:"
[ glk_set_hyperlink a1 res;
    @copy a1 sp;
    @glk $0100 1 res;
    return 0;
];

! glk_set_hyperlink_stream  "2QbIu:"
[ glk_set_hyperlink_stream a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0101 2 res;
    return 0;
];

! glk_request_hyperlink_event  "1Qa:"
[ glk_request_hyperlink_event a1 res;
    @copy a1 sp;
    @glk $0102 1 res;
    return 0;
];

! glk_cancel_hyperlink_event  "1Qa:"
[ glk_cancel_hyperlink_event a1 res;
    @copy a1 sp;
    @glk $0103 1 res;
    return 0;
];

! glk_buffer_to_lower_case_uni  "3&+#IuIu:Iu"
[ glk_buffer_to_lower_case_uni a1 a2 a3 res;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0120 3 res;
    return res;
];

! glk_buffer_to_upper_case_uni  "3&+#IuIu:Iu"
[ glk_buffer_to_upper_case_uni a1 a2 a3 res;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0121 3 res;
    return res;
];

! glk_buffer_to_title_case_uni  "4&+#IuIuIu:Iu"
[ glk_buffer_to_title_case_uni a1 a2 a3 a4 res;
    @copy a4 sp;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0122 4 res;
    return res;
];

! glk_buffer_canon_decompose_uni  "3&+#IuIu:Iu"
[ glk_buffer_canon_decompose_uni a1 a2 a3 res;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0123 3 res;
    return res;
];

! glk_buffer_canon_normalize_uni  "3&+#IuIu:Iu"
[ glk_buffer_canon_normalize_uni a1 a2 a3 res;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0124 3 res;
    return res;
];

! glk_put_char_uni  "1Iu:"
[ glk_put_char_uni a1 res;
    @copy a1 sp;
    @glk $0128 1 res;
    return 0;
];

! glk_put_string_uni  "1U:"
[ glk_put_string_uni a1 res;
    @copy a1 sp;
    @glk $0129 1 res;
    return 0;
];

! glk_put_buffer_uni  "1>+#Iu:"
[ glk_put_buffer_uni a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $012A 2 res;
    return 0;
];

! glk_put_char_stream_uni  "2QbIu:"
[ glk_put_char_stream_uni a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $012B 2 res;
    return 0;
];

! glk_put_string_stream_uni  "2QbU:"
[ glk_put_string_stream_uni a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $012C 2 res;
    return 0;
];

! glk_put_buffer_stream_uni  "2Qb>+#Iu:"
[ glk_put_buffer_stream_uni a1 a2 a3 res;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $012D 3 res;
    return 0;
];

! glk_get_char_stream_uni  "2Qb:Is"
[ glk_get_char_stream_uni a1 res;
    @copy a1 sp;
    @glk $0130 1 res;
    return res;
];

! glk_get_buffer_stream_uni  "3Qb<+#Iu:Iu"
[ glk_get_buffer_stream_uni a1 a2 a3 res;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0131 3 res;
    return res;
];

! glk_get_line_stream_uni  "3Qb<+#Iu:Iu"
[ glk_get_line_stream_uni a1 a2 a3 res;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0132 3 res;
    return res;
];

! glk_stream_open_file_uni  "4QcIuIu:Qb"
[ glk_stream_open_file_uni a1 a2 a3 res;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0138 3 res;
    return res;
];

! glk_stream_open_memory_uni  "4&#!IuIuIu:Qb"
[ glk_stream_open_memory_uni a1 a2 a3 a4 res;
    @copy a4 sp;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0139 4 res;
    return res;
];

! glk_stream_open_resource_uni  "3IuIu:Qb"
[ glk_stream_open_resource_uni a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $013A 2 res;
    return res;
];

! glk_request_char_event_uni  "1Qa:"
[ glk_request_char_event_uni a1 res;
    @copy a1 sp;
    @glk $0140 1 res;
    return 0;
];

! glk_request_line_event_uni  "3Qa&+#!IuIu:"
[ glk_request_line_event_uni a1 a2 a3 a4 res;
    @copy a4 sp;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0141 4 res;
    return 0;
];

! glk_set_echo_line_event  "2QaIu:"
[ glk_set_echo_line_event a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0150 2 res;
    return 0;
];

! glk_set_terminators_line_event  "2Qa>#Iu:"
[ glk_set_terminators_line_event a1 a2 a3 res;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0151 3 res;
    return 0;
];

! glk_current_time  "1<+[3IsIuIs]:"
[ glk_current_time a1 res;
    @copy a1 sp;
    @glk $0160 1 res;
    return 0;
];

! glk_current_simple_time  "2Iu:Is"
[ glk_current_simple_time a1 res;
    @copy a1 sp;
    @glk $0161 1 res;
    return res;
];

! glk_time_to_date_utc  "2>+[3IsIuIs]<+[8IsIsIsIsIsIsIsIs]:"
[ glk_time_to_date_utc a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0168 2 res;
    return 0;
];

! glk_time_to_date_local  "2>+[3IsIuIs]<+[8IsIsIsIsIsIsIsIs]:"
[ glk_time_to_date_local a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $0169 2 res;
    return 0;
];

! glk_simple_time_to_date_utc  "3IsIu<+[8IsIsIsIsIsIsIsIs]:"
[ glk_simple_time_to_date_utc a1 a2 a3 res;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $016A 3 res;
    return 0;
];

! glk_simple_time_to_date_local  "3IsIu<+[8IsIsIsIsIsIsIsIs]:"
[ glk_simple_time_to_date_local a1 a2 a3 res;
    @copy a3 sp;
    @copy a2 sp;
    @copy a1 sp;
    @glk $016B 3 res;
    return 0;
];

! glk_date_to_time_utc  "2>+[8IsIsIsIsIsIsIsIs]<+[3IsIuIs]:"
[ glk_date_to_time_utc a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $016C 2 res;
    return 0;
];

! glk_date_to_time_local  "2>+[8IsIsIsIsIsIsIsIs]<+[3IsIuIs]:"
[ glk_date_to_time_local a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $016D 2 res;
    return 0;
];

! glk_date_to_simple_time_utc  "3>+[8IsIsIsIsIsIsIsIs]Iu:Is"
[ glk_date_to_simple_time_utc a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $016E 2 res;
    return res;
];

! glk_date_to_simple_time_local  "3>+[8IsIsIsIsIsIsIsIs]Iu:Is"
[ glk_date_to_simple_time_local a1 a2 res;
    @copy a2 sp;
    @copy a1 sp;
    @glk $016F 2 res;
    return res;
];

#Endif; ! INFGLK_H
