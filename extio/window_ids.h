/* The plug-in's window: its dialog template and control ids, shared by the
 * resource script, the window's code and the tests that drive it. Plain
 * macros, as the resource compiler reads them. */
#ifndef TAVIK_EXTIO_WINDOW_IDS_H
#define TAVIK_EXTIO_WINDOW_IDS_H

#define EXTIO_WINDOW_CLASS "TavikExtIOWindow"
#define EXTIO_WINDOW_TITLE "Tavik receiver"

#define IDD_EXTIO_WINDOW 100

#define IDC_RECEIVER 1001 /* name and serial, or "no receiver open" */
#define IDC_VERSIONS 1002
#define IDC_LINK 1003
#define IDC_RATE 1004       /* combo box: the sample-rate list */
#define IDC_ATTENUATOR 1005 /* combo box: the attenuator list */
#define IDC_GAIN 1006       /* combo box: the gain list */
#define IDC_PPM 1007        /* edit: the correction in ppm */
#define IDC_PPM_SET 1008
#define IDC_CHOOSER 1009 /* combo box: the receiver the next open takes */
#define IDC_FIND 1010
#define IDC_STATUS 1011   /* the status line */
#define IDC_IQ_ORDER 1012 /* combo box: "Q first" or "I first" */

#endif /* TAVIK_EXTIO_WINDOW_IDS_H */
